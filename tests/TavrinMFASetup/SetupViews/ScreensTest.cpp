// The chrome and the screens as real GTK widgets (run under Xvfb).
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>

#include "TavrinMFASetup/SetupCore/InstallerContract.h"
#include "TavrinMFASetup/SetupViews/SetupScreens.h"
#include "ViewsTestSupport.h"
#include "tests/support/MainLoopPump.h"

namespace {

using setup_views_test::pump;
using setup_views_test::shows;
using setup_views_test::showsText;
using setup_views_test::ViewsTest;

// ---- Chrome ------------------------------------------------------------------------------------------------

using SetupViewsChrome = ViewsTest;

TEST_F(SetupViewsChrome, FooterKeysFollowTheButtonsShown) {
  // The callbacks hold references to these counters, so they are declared before the shell and
  // outlive it. The same goes for the content label.
  int back = 0, primary = 0;
  Gtk::Label content("x");
  // The two flags are primary disabled and cancel shown; the last two arguments are the back and
  // the primary callback.
  InstallerShell shell(content, ShellConfig{L10nKey::commonGoBack, L10nKey::commonContinue, true, true,
                                            [&] { ++back; }, [&] { ++primary; }});
  present(shell);
  InstallerFooter& footer = shell.footer();
  EXPECT_TRUE(footer.backButton().get_visible());
  EXPECT_FALSE(footer.primaryButton().get_sensitive());

  key(GDK_KEY_Return);
  EXPECT_EQ(primary, 0) << "Return does nothing while the primary button is disabled";
  // Escape follows the Cancel button, which is shown here. It asks for termination and does not go
  // back, although a back button is visible too.
  key(GDK_KEY_Escape);
  EXPECT_EQ(terminationRequests, 1);

  // The same footer gets a whole new configuration: back loses its callback, Cancel is hidden and
  // the primary button is enabled. The keys must follow without a new footer being built.
  footer.update(ShellConfig{L10nKey::commonGoBack, L10nKey::commonContinue, false, false, {}, [&] { ++primary; }});
  pump();
  EXPECT_FALSE(footer.backButton().get_visible()) << "a back title without a callback shows no button";
  EXPECT_FALSE(footer.cancelButton().get_visible());
  key(GDK_KEY_Return);
  EXPECT_EQ(primary, 1);
  key(GDK_KEY_Escape);
  EXPECT_EQ(terminationRequests, 1) << "no Cancel button, no cancel shortcut";
  // Covers the first half as well, when the back button was shown with a working callback.
  EXPECT_EQ(back, 0);
}

TEST_F(SetupViewsChrome, MarkdownShowsLiveLinksAndPlainTextStaysLiteral) {
  // The link comes from the catalog entry and the argument fills in its address.
  LText markdown(LocalizedMessage(L10nKey::credentialsAdminConsoleHelp, {{"adminConsoleURL", "https://admin.example/"}}));
  EXPECT_TRUE(markdown.get_use_markup());
  EXPECT_EQ(std::string(markdown.get_text()).find('['), std::string::npos);
  // The label property still holds the markup, while the text above has it stripped. Checking both
  // shows that the brackets became a link and did not just disappear.
  EXPECT_NE(std::string(markdown.get_label()).find("<a href=\"https://admin.example/\">"), std::string::npos);

  // A plain entry whose argument looks like Markdown shows every character.
  LText plain(LocalizedMessage(L10nKey::summaryProfileSets, {{"keys", "[a](https://b.example) *c*"}}));
  EXPECT_FALSE(plain.get_use_markup());
  EXPECT_NE(std::string(plain.get_text()).find("[a](https://b.example) *c*"), std::string::npos);

  // Links go to the application's opener, not straight to the desktop.
  present(markdown);
  // Receives the signal's return value. True stops the emission, so GTK's own handler, which would
  // open the address itself, does not run.
  gboolean handled = FALSE;
  g_signal_emit_by_name(markdown.gobj(), "activate-link", "https://admin.example/", &handled);
  EXPECT_TRUE(handled);
  EXPECT_EQ(opened, std::vector<std::string>{"https://admin.example/"});
}

TEST_F(SetupViewsChrome, MessageViewDetailsAndBrandFallbacks) {
  // Details made only of whitespace count as none.
  UserFacingMessageView summaryOnly(UserFacingMessage(L10nKey::setupErrorUnexpected, "  \n "));
  EXPECT_EQ(summaryOnly.get_children().size(), 1u) << "no empty second line";
  UserFacingMessageView withDetails(UserFacingMessage(L10nKey::setupErrorUnexpected, "exit 3\n"));
  // Asserted before the second child is read. The trailing line break of the details is trimmed,
  // so "exit 3" is left.
  ASSERT_EQ(withDetails.get_children().size(), 2u);
  auto* details = dynamic_cast<Gtk::Label*>(withDetails.get_children()[1]);
  ASSERT_NE(details, nullptr);
  EXPECT_EQ(details->get_text(), "exit 3");
  EXPECT_TRUE(details->get_selectable());

  // No artwork ships: the badge and the drawn picture stand in.
  TavrinWordmark wordmark;
  EXPECT_TRUE(wordmark.showsFallbackBadge());
  TavrinInstallerIllustration illustration;
  EXPECT_TRUE(illustration.drawsFallback());
  // The wordmark is a button, and its link goes through the same opener as the links in texts.
  wordmark.clicked();
  EXPECT_EQ(opened, std::vector<std::string>{kTavrinHomepageURL});
  TavrinHelpButton help;
  EXPECT_EQ(help.get_tooltip_text(), L10n::text(L10nKey::accessibilityOpenDocumentation));

  EXPECT_EQ(TavrinStyle::navy(true), (TavrinRGBA{0.42, 0.70, 1.0, 1}));
  EXPECT_EQ(TavrinStyle::navy(false), (TavrinRGBA{0, 0.32, 0.62, 1}));
  EXPECT_NE(TavrinStyle::styleSheet(true), TavrinStyle::styleSheet(false));
  // The brand navy takes no appearance argument and differs from both values of the title navy.
  EXPECT_EQ(TavrinStyle::brandNavy(), (TavrinRGBA{0, 0.22, 0.46, 1}));
}

// Titles are drawn in the colour of the appearance: navy and the failed result's red both change with it.
TEST_F(SetupViewsChrome, DarkAppearanceRecoloursTitles) {
  // One header is built for each row, and its title is then read in both appearances.
  struct Case {
    InstallerHeader::TitleColor color;
    TavrinRGBA light, dark;
  };
  const Case cases[] = {
      {InstallerHeader::TitleColor::navy, {0, 0.32, 0.62, 1}, {0.42, 0.7, 1.0, 1}},
      {InstallerHeader::TitleColor::red, {0.84, 0, 0.08, 1}, {1.0, 0.45, 0.45, 1}},
  };
  // These settings are shared by all windows of the process, so the dark preference is put back at
  // the end of the test.
  auto settings = Gtk::Settings::get_default();
  // A fixed theme with a light and a dark variant, so that the preference has an effect and the
  // result does not depend on the machine's own theme.
  settings->property_gtk_theme_name() = "Adwaita";
  Gtk::Box headers(Gtk::ORIENTATION_VERTICAL, 0);
  // The box does not own the headers packed into it. The vector keeps them alive and, declared
  // later, releases them before the box goes.
  std::vector<std::unique_ptr<InstallerHeader>> shown;
  for (const Case& c : cases) {
    shown.push_back(std::make_unique<InstallerHeader>(L10nKey::scanningTitle, std::nullopt, c.color));
    headers.pack_start(*shown.back(), Gtk::PACK_SHRINK);
  }
  settings->property_gtk_application_prefer_dark_theme() = false;
  present(headers);
  // Reads the colour GTK resolved for the title and not the one requested, so the style sheet has
  // to have reached the widget. The title must be the header's first child.
  auto color = [&](InstallerHeader& header) {
    auto* title = dynamic_cast<Gtk::Label*>(header.get_children().at(0));
    const Gdk::RGBA c = title->get_style_context()->get_color(title->get_state_flags());
    // Rounded to hundredths, because a colour read back need not equal the decimal in the table:
    // 0.32 kept as 82/255 is 0.3216 and rounds to 0.32 again.
    return TavrinRGBA{std::round(c.get_red() * 100) / 100, std::round(c.get_green() * 100) / 100,
                      std::round(c.get_blue() * 100) / 100, c.get_alpha()};
  };
  // Light is checked before the switch, on the same headers that are checked again afterwards, so
  // a title that kept its first colour would fail.
  for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(color(*shown[i]), cases[i].light) << "light, case " << i;
  settings->property_gtk_application_prefer_dark_theme() = true;
  // The new theme reaches the widgets through the main loop; without this the old colours could
  // still be read.
  pump();
  EXPECT_TRUE(TavrinStyle::isDarkAppearance());
  for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(color(*shown[i]), cases[i].dark) << "dark, case " << i;
  settings->property_gtk_application_prefer_dark_theme() = false;
  pump();
}

namespace {
// WCAG 2 relative luminance and contrast ratio.
double luminance(double r, double g, double b) {
  // Undoes the sRGB curve, which is a straight line near black and a power above that. The weights
  // in the next line add up to 1, so white gives 1 and black gives 0.
  auto linear = [](double c) { return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4); };
  return 0.2126 * linear(r) + 0.7152 * linear(g) + 0.0722 * linear(b);
}
double contrast(const TavrinRGBA& text, const Gdk::RGBA& page) {
  const double a = luminance(text.red, text.green, text.blue) + 0.05;
  const double b = luminance(page.get_red(), page.get_green(), page.get_blue()) + 0.05;
  // The lighter colour goes on top, so the order of text and page does not matter and the ratio is
  // at least 1.
  return std::max(a, b) / std::min(a, b);
}
}  // namespace

// The coloured texts that follow the appearance read at 4.5:1 or better on the page the theme draws
// behind them, light and dark.
TEST_F(SetupViewsChrome, ColouredTextsReadOnThePageInBothAppearances) {
  struct Case {
    const char* name;
    // A pointer to the colour function and not a value, because the same row is asked for its
    // light and its dark colour.
    TavrinRGBA (*colour)(bool dark);
  };
  const Case cases[] = {{"navy", &TavrinStyle::navy}, {"red", &TavrinStyle::red}};
  auto settings = Gtk::Settings::get_default();
  settings->property_gtk_theme_name() = "Adwaita";
  Gtk::Label text("text");
  present(text);
  for (bool dark : {false, true}) {
    settings->property_gtk_application_prefer_dark_theme() = dark;
    pump();
    // Stops here if the appearance did not switch, since the ratio would then pair one
    // appearance's text with the other's page.
    ASSERT_EQ(TavrinStyle::isDarkAppearance(), dark);
    GdkRGBA* drawn = nullptr;
    // The page colour is taken from the window, which is what the theme draws behind the texts.
    // GTK allocates the result and the caller has to free it; the null pointer ends the argument
    // list.
    gtk_style_context_get(window.get_style_context()->gobj(), GTK_STATE_FLAG_NORMAL,
                          GTK_STYLE_PROPERTY_BACKGROUND_COLOR, &drawn, nullptr);
    ASSERT_NE(drawn, nullptr);
    // Makes its own copy, so the allocated colour can be freed on the next line.
    const Gdk::RGBA page(drawn);
    gdk_rgba_free(drawn);
    for (const Case& c : cases) {
      const double ratio = contrast(c.colour(dark), page);
      EXPECT_GE(ratio, 4.5) << c.name << (dark ? " on the dark page " : " on the light page ") << page.to_string();
      // Stores the measured ratio in the test report, so that a shrinking margin can be seen
      // before it falls below the limit.
      RecordProperty(std::string(c.name) + (dark ? "_dark" : "_light"), std::to_string(ratio));
    }
  }
  settings->property_gtk_application_prefer_dark_theme() = false;
  pump();
}

// ---- Status ------------------------------------------------------------------------------------------------

using SetupViewsStatus = ViewsTest;

TEST_F(SetupViewsStatus, UpdateChoiceRowsAndNotice) {
  std::vector<bool> writes;
  int continues = 0;
  // The two flags are update mode and clean reinstall, followed by the writer of the choice and
  // the continue callback.
  PreflightStatusScreen::Props props{true, false, [&](bool v) { writes.push_back(v); }, [&] { ++continues; }};
  PreflightStatusScreen screen(props);
  present(screen);
  EXPECT_TRUE(screen.updateRow().isSelected());
  EXPECT_FALSE(screen.cleanRow().isSelected());
  EXPECT_TRUE(screen.showsUpdateLockNotice());

  // A click only reports the wish: true from the clean row, false from the update row. The props
  // are not changed by it, so the update row is still the selected one when it is clicked next.
  screen.cleanRow().clicked();
  screen.updateRow().clicked();  // already selected: still written
  EXPECT_EQ(writes, (std::vector<bool>{true, false}));

  // The selection moves only when new props say so.
  props.cleanReinstall = true;
  screen.update(props);
  pump();
  EXPECT_TRUE(screen.cleanRow().isSelected());
  EXPECT_FALSE(screen.showsUpdateLockNotice());

  // The clean choice stays set, and the rows still disappear because this is no longer an update.
  props.isUpdate = false;
  screen.update(props);
  pump();
  EXPECT_FALSE(screen.updateRow().is_visible());
  EXPECT_FALSE(shows(screen, L10nKey::welcomeUpdateCurrent));
  screen.shell().footer().primaryButton().clicked();
  screen.shell().footer().primaryButton().clicked();  // never disabled: each press starts another task
  EXPECT_EQ(continues, 2);
}

// The screens with a fixed amount of text fit the fixed window in every catalog: their pages do not
// scroll. (The credentials form and the failure screen may.)
TEST_F(SetupViewsStatus, FitsTheWindowWithoutScrolling) {
  using Make = std::function<std::unique_ptr<SetupScreen>()>;
  // Factories and not finished screens, so that each screen is built after the language has been
  // set and takes its texts from that catalog.
  const std::pair<const char*, Make> screens[] = {
      {"scanning", [] { return std::make_unique<ScanningScreen>(); }},
      {"status fresh", [] { return std::make_unique<PreflightStatusScreen>(PreflightStatusScreen::Props{false, false, {}, {}}); }},
      {"status update", [] { return std::make_unique<PreflightStatusScreen>(PreflightStatusScreen::Props{true, false, {}, {}}); }},
      {"status clean", [] { return std::make_unique<PreflightStatusScreen>(PreflightStatusScreen::Props{true, true, {}, {}}); }},
      {"fail mode", [] { return std::make_unique<BypassMFAScreen>(BypassMFAScreen::Props{}); }},
      {"logging", [] { return std::make_unique<LoggingConfigurationScreen>(LoggingConfigurationScreen::Props{}); }},
      {"summary", [] { return std::make_unique<PreInstallSummaryScreen>(PreInstallSummaryScreen::Props{true, true, std::nullopt, {}, {}}); }},
      {"progress", [] { return std::make_unique<InstallProgressScreen>(InstallProgressScreen::Props{}); }},
      {"result", [] { return std::make_unique<ResultScreen>(ResultScreen::Props{true, std::nullopt, true}); }},
  };
  for (const char* language : {"en", "de"}) {
    setenv("TAVRINMFASETUP_UI_LANGUAGE", language, 1);
    for (const auto& [name, make] : screens) {
      SCOPED_TRACE(std::string(language) + " " + name);
      std::unique_ptr<SetupScreen> screen = make();
      Gtk::Window fixed;
      // The size of the fixed window that the pages have to fit.
      fixed.set_default_size(760, 560);
      fixed.add(*screen);
      fixed.show_all();
      pump();
      pump();
      auto adj = screen->shell().scrollView().get_vadjustment();
      // The upper bound is the height of the content and the page size the visible part, so
      // nothing is left to scroll when the first is not larger.
      EXPECT_LE(adj->get_upper(), adj->get_page_size());
      // Takes the screen out before the window is destroyed, so that the window does not tear down
      // a widget owned by the pointer above.
      fixed.remove();
    }
  }
  // The environment belongs to the whole process, and later tests expect English.
  setenv("TAVRINMFASETUP_UI_LANGUAGE", "en", 1);
}

// ---- Form --------------------------------------------------------------------------------------------------

class SetupViewsForm : public ViewsTest {
 protected:
  // Builds a snapshot of the fixture's state. The callbacks write back to the fixture but do not
  // render, so a test that wants the screen to see a change passes a new props() to update(), as
  // the view model's owner would.
  SetupFormScreen::Props props() {
    SetupFormScreen::Props p;
    p.input = input;
    p.setInput = [this](const SetupInput& in) {
      input = in;
      ++inputWrites;
    };
    // Validated against the input as it is at the time of the call. Locks count only in update
    // mode, where an empty locked field is accepted.
    p.validation = CredentialValidator::validate(input, isUpdate ? locks : UpdateFieldLocks{});
    p.isUpdateLock = isUpdate;
    p.updateLocks = locks;
    p.isCheckingApplication = checking;
    p.applicationCheckError = checkError;
    p.onBack = [this] { ++backs; };
    p.onCredentialsChanged = [this] { ++credentialChanges; };
    p.onNext = [this] { ++nexts; };
    return p;
  }

  // Token and key differ on purpose: equal ones are an issue of their own.
  static SetupInput valid() {
    SetupInput in;
    in.apiBaseURL = "https://api.tavrin.example/";
    in.systemToken = "token-1";
    in.secretKey = "key-1";
    return in;
  }

  SetupInput input;
  bool isUpdate = false, checking = false;
  UpdateFieldLocks locks;
  std::optional<UserFacingMessage> checkError;
  int inputWrites = 0, backs = 0, credentialChanges = 0, nexts = 0;
};

// Errors that appear on a shown form and wrap to two lines (the German ones for an address with a port
// and a token with a control character) keep the gap to the next field's label.
TEST_F(SetupViewsForm, AWrappedErrorKeepsTheGapToTheNextField) {
  input.apiBaseURL = "https://127.0.0.1:18444/";
  input.systemToken = "tok\x01en";
  setenv("TAVRINMFASETUP_UI_LANGUAGE", "de", 1);
  {
    // The inner block ends the screen's life before the language is set back.
    SetupFormScreen screen(props());
    present(screen);
    // The errors appear once the form is on the screen: Return typed in a field.
    screen.entry(FormField::secretKey).grab_focus();
    key(GDK_KEY_Return);
    // The errors have just been added, and their positions can be trusted only after they have
    // been laid out and drawn.
    setup_views_test::waitUntilDrawn(screen);
    // Climbs from the entry to the block that holds the whole field. The key's entry sits one
    // level deeper than the token's, hence the extra step in the next line.
    Gtk::Widget& tokenBlock = *screen.entry(FormField::systemToken).get_parent()->get_parent();
    Gtk::Widget& keyBlock = *screen.entry(FormField::secretKey).get_parent()->get_parent()->get_parent();
    // Pairs each field that has an error with the block directly below it.
    const std::pair<FormField, Gtk::Widget*> fields[] = {{FormField::apiURL, &tokenBlock},
                                                         {FormField::systemToken, &keyBlock}};
    for (auto [field, next] : fields) {
      // The cast only lets the test measure the widget; nothing in it is changed.
      auto& errors = const_cast<FieldErrors&>(screen.errors(field));
      ASSERT_EQ(errors.count(), 1u);
      int minimum = 0, natural = 0;
      // Asks how much height the text needs at its real width. The allocated height would not do,
      // since a box kept at one line would hide the very overlap this test looks for.
      errors.get_preferred_height_for_width(errors.get_allocated_width(), minimum, natural);
      EXPECT_GT(minimum, 20) << "the error wraps to two lines";
      int x = 0, errorsTop = 0, nextTop = 0;
      ASSERT_TRUE(errors.translate_coordinates(screen, 0, 0, x, errorsTop));
      ASSERT_TRUE(next->translate_coordinates(screen, 0, 0, x, nextTop));
      // Measured from the end of the wrapped text. With the errors at 100 and a needed height of
      // 34, the next block has to start at 150 or below.
      EXPECT_GE(nextTop - (errorsTop + minimum), 16) << "field " << int(field);
    }
    // The screen is a local and the window outlives it, so it is taken out first.
    window.remove();
  }
  setenv("TAVRINMFASETUP_UI_LANGUAGE", "en", 1);
}

TEST_F(SetupViewsForm, ReturnInAnEmptyFormRevealsFieldErrorsAndFocusesTheURL) {
  SetupFormScreen screen(props());
  present(screen);
  EXPECT_EQ(screen.errors(FormField::apiURL).count(), 0u) << "untouched fields show no errors";
  EXPECT_FALSE(screen.shell().footer().primaryButton().get_sensitive());

  // Activating the entry does not pass through the button, which is why a disabled primary cannot
  // stop the errors from being revealed.
  screen.entry(FormField::secretKey).activate();  // Return in a field, even with the primary disabled
  pump();
  EXPECT_EQ(nexts, 0);
  EXPECT_EQ(screen.errors(FormField::apiURL).count(), 1u);
  EXPECT_EQ(screen.errors(FormField::systemToken).count(), 1u);
  EXPECT_EQ(screen.errors(FormField::secretKey).count(), 1u);
  // Token and key are both empty and so equal, but that is not reported as a cross-field error.
  EXPECT_EQ(screen.crossFieldErrors().count(), 0u);
  EXPECT_TRUE(shows(screen, L10nKey::validationAPIURLRequired));
  EXPECT_EQ(window.get_focus(), &screen.entry(FormField::apiURL));
}

// Searches depth first and returns the first text with this key, whatever its arguments are, or
// null when there is none. Callers check for null before they use it.
LText* findText(Gtk::Widget& w, L10nKey key) {
  if (auto* text = dynamic_cast<LText*>(&w); text && text->message().key == key) return text;
  if (auto* container = dynamic_cast<Gtk::Container*>(&w)) {
    for (Gtk::Widget* child : container->get_children()) {
      if (LText* found = findText(*child, key)) return found;
    }
  }
  return nullptr;
}

// Long error and help texts wrap inside their limits instead of widening the page.
TEST_F(SetupViewsForm, FieldGroupAndHelpTextsKeepTheirWidths) {
  input.apiBaseURL = "api.example";  // the long format error
  // A long run without a single space can only stay inside its limit if it breaks within the word.
  checkError = UserFacingMessage(L10nKey::setupErrorUnexpected, std::string(400, 'x'));
  SetupFormScreen screen(props());
  present(screen);
  screen.attemptContinue();
  pump();
  ASSERT_EQ(screen.errors(FormField::apiURL).count(), 1u);
  // Three levels above the URL entry is the group that holds all the fields.
  Gtk::Widget& fields = *screen.entry(FormField::apiURL).get_parent()->get_parent()->get_parent();
  // An exact width: the long error must neither widen the group nor let it shrink.
  EXPECT_EQ(fields.get_allocated_width(), 620);
  LText* help = findText(screen, L10nKey::credentialsAdminConsoleHelp);
  ASSERT_NE(help, nullptr);
  EXPECT_LE(help->get_allocated_width(), 560);
  EXPECT_GT(fields.get_allocation().get_x(), help->get_allocation().get_x()) << "the field group is centred";
  LText* error = findText(screen, L10nKey::setupErrorUnexpected);
  ASSERT_NE(error, nullptr);
  // The box is two levels above its text, and the long details must not push it past the width of
  // the fields.
  EXPECT_LE(error->get_parent()->get_parent()->get_allocated_width(), 620) << "the check error box";
}

TEST_F(SetupViewsForm, EqualTokenAndKeyFocusTheTokenAfterSubmit) {
  input = valid();
  // Each value is valid by itself, so the comparison of the two is the only error and no field is
  // faulty on its own.
  input.secretKey = input.systemToken;
  SetupFormScreen screen(props());
  present(screen);
  screen.attemptContinue();
  pump();
  EXPECT_EQ(screen.crossFieldErrors().count(), 1u);
  EXPECT_TRUE(shows(screen, L10nKey::validationCredentialsDiffer));
  // Neither field is at fault alone, and the focus goes to the first of the pair.
  EXPECT_EQ(window.get_focus(), &screen.entry(FormField::systemToken));
  EXPECT_EQ(nexts, 0);
}

TEST_F(SetupViewsForm, EditsWriteTheInputAndClearTheCheckError) {
  input = valid();
  checkError = UserFacingMessage(L10nKey::applicationCheckConnection, "curl: timed out");
  SetupFormScreen screen(props());
  present(screen);
  EXPECT_TRUE(screen.showsApplicationCheckError());
  EXPECT_TRUE(showsText(screen, "curl: timed out"));

  screen.entry(FormField::systemToken).grab_focus();
  pump();
  EXPECT_EQ(credentialChanges, 0) << "focus alone changes nothing";
  screen.entry(FormField::systemToken).set_text("token-2");
  EXPECT_EQ(input.systemToken, "token-2");
  // One edit reports one change. The callback is what lets the owner drop an outdated check error.
  EXPECT_EQ(credentialChanges, 1);
  // Done by hand in place of the view model: the screen shows the check error for as long as the
  // props carry one.
  checkError.reset();
  screen.update(props());
  pump();
  EXPECT_FALSE(screen.showsApplicationCheckError());

  // Valid input: Continue clears the focus, then moves on.
  screen.shell().footer().primaryButton().clicked();
  pump();
  EXPECT_EQ(nexts, 1);
  // No focused widget at all, as opposed to a focus that moved on to the button.
  EXPECT_EQ(window.get_focus(), nullptr);
}

TEST_F(SetupViewsForm, ShownKeyIsMaskedAgainWhileCheckingAndLockedFieldsKeepPlaceholders) {
  input = valid();
  SetupFormScreen screen(props());
  present(screen);
  // This name hides the fixture's key() helper for the rest of the test.
  Gtk::Entry& key = screen.entry(FormField::secretKey);
  EXPECT_FALSE(key.get_visibility());
  // Showing the key is the screen's own state: it takes effect at once and needs no new props.
  screen.showKeyCheckbox().set_active(true);
  EXPECT_TRUE(key.get_visibility());
  EXPECT_EQ(key.get_text(), "key-1");

  checking = true;
  screen.update(props());
  pump();
  // The box is still ticked here, so the running check overrides it.
  EXPECT_FALSE(key.get_visibility()) << "a checking key is never shown in clear";
  EXPECT_FALSE(key.get_sensitive());
  EXPECT_FALSE(screen.showKeyCheckbox().get_sensitive());
  EXPECT_EQ(screen.shell().footer().primaryButton().get_sensitive(), false);
  EXPECT_TRUE(shows(screen, L10nKey::commonChecking));

  // Update mode with token and key locked: empty fields with the preserved placeholder, URL editable.
  checking = false;
  isUpdate = true;
  locks.systemToken = locks.secretKey = true;
  // Token and key are emptied because a locked value is not handed to the form. Validation accepts
  // that only together with the locks.
  input.systemToken.clear();
  input.secretKey.clear();
  SetupFormScreen locked(props());
  EXPECT_TRUE(locked.entry(FormField::apiURL).get_sensitive());
  EXPECT_FALSE(locked.entry(FormField::systemToken).get_sensitive());
  EXPECT_EQ(locked.entry(FormField::systemToken).get_placeholder_text(),
            L10n::text(L10nKey::commonPreservedPlaceholder));
  EXPECT_EQ(locked.entry(FormField::secretKey).get_placeholder_text(),
            L10n::text(L10nKey::commonPreservedPlaceholder));
  // Ticking from code works on a disabled box too, so this checks that the lock itself keeps the
  // key masked.
  locked.showKeyCheckbox().set_active(true);
  EXPECT_FALSE(locked.entry(FormField::secretKey).get_visibility());
  // The locked empty fields do not make the form invalid, so the update can continue.
  EXPECT_TRUE(locked.shell().footer().primaryButton().get_sensitive());
  EXPECT_EQ(screen.entry(FormField::apiURL).get_placeholder_text(), CredentialValidator::productionAPIBaseURL());
}

// GTK reports a call on a widget that is already gone as a critical; count them instead of printing.
struct GtkCriticalCounter {
  // Passes its own address to the handler, so the object has to stay in place for as long as it is
  // installed.
  GtkCriticalCounter() { previous = g_log_set_default_handler(&count, this); }
  // GLib returned only the earlier function, not its data, so the function is restored with a null
  // pointer.
  ~GtkCriticalCounter() { g_log_set_default_handler(previous, nullptr); }
  // The level is a set of bits, hence the mask. Warnings are counted along with criticals, and
  // other messages are dropped while the counter is installed.
  static void count(const gchar*, GLogLevelFlags level, const gchar*, gpointer self) {
    if (level & (G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING)) ++static_cast<GtkCriticalCounter*>(self)->criticals;
  }
  GLogFunc previous = nullptr;
  int criticals = 0;
};

TEST_F(SetupViewsForm, DestroyedWhileAFieldHasFocus) {
  // With a check error shown, a focus-out handled during the teardown would rebuild the error box inside
  // members already destroyed.
  checkError = UserFacingMessage(L10nKey::setupErrorUnexpected);
  // Held by a pointer so that the test can choose the moment of destruction, while the window is
  // still there.
  auto screen = std::make_unique<SetupFormScreen>(props());
  present(*screen);
  window.present();
  screen->entry(FormField::systemToken).grab_focus();
  // The keyboard focus comes from the display server some time after the request, so it is polled:
  // at most 20 rounds with a pause of 10 ms each.
  for (int i = 0; i < 20 && !screen->entry(FormField::systemToken).has_focus(); ++i) {
    pump();
    g_usleep(10000);
  }
  // Being the window's focus widget is not enough. Without the real keyboard focus no focus-out
  // would be sent and the test would pass without testing anything.
  ASSERT_TRUE(screen->entry(FormField::systemToken).has_focus()) << "the window needs the keyboard focus";
  // Installed only now, so that messages from the setup are not counted.
  GtkCriticalCounter counter;
  screen.reset();  // still inside the window: the entry's focus-out arrives during the teardown
  // Handles whatever the teardown left in the queue while the counter is still listening.
  pump();
  EXPECT_EQ(window.get_focus(), nullptr);
  EXPECT_EQ(counter.criticals, 0);
}

// ---- Fail mode and logging ---------------------------------------------------------------------------------

using SetupViewsOptions = ViewsTest;

TEST_F(SetupViewsOptions, ProfileLockedFailModeShowsNoticeAndOfflineStaysEditable) {
  // Each writer records its calls, so the test can tell a user's change from a value that the
  // screen wrote back while rendering.
  std::vector<bool> bypassWrites, offlineWrites;
  BypassMFAScreen::Props props;
  props.bypassEnabled = true;  // the profile's value, whatever the administrator chose
  props.setBypassEnabled = [&](bool v) { bypassWrites.push_back(v); };
  props.setOfflineAuthEnabled = [&](bool v) { offlineWrites.push_back(v); };
  // Only the fail mode is locked by the profile, so the notice and the disabled state must stay
  // with that one checkbox.
  props.managedLocks.failMode = true;
  BypassMFAScreen screen(props);
  present(screen);
  EXPECT_TRUE(screen.bypassCheckbox().get_active());
  EXPECT_FALSE(screen.bypassCheckbox().get_sensitive());
  EXPECT_TRUE(screen.showsFailModeNotice());
  EXPECT_TRUE(screen.offlineCheckbox().get_sensitive());
  EXPECT_FALSE(screen.showsOfflineNotice());
  screen.offlineCheckbox().set_active(false);
  EXPECT_EQ(offlineWrites, std::vector<bool>{false});
  EXPECT_TRUE(bypassWrites.empty()) << "rendering writes nothing back";

  // Update lock only: disabled without the managed notice.
  props.managedLocks = {};
  props.isUpdateLock = true;
  // An update lock and a profile lock both disable the checkbox, but only the profile's comes with
  // the managed notice.
  props.updateLocks.offlineAuth = true;
  screen.update(props);
  pump();
  EXPECT_FALSE(screen.offlineCheckbox().get_sensitive());
  EXPECT_FALSE(screen.showsOfflineNotice());
  // Without the profile's lock the fail mode can be edited again on the same screen.
  EXPECT_TRUE(screen.bypassCheckbox().get_sensitive());
}

TEST_F(SetupViewsOptions, LeavingTraceClearsTheSensitiveSwitchUnlessLocked) {
  LoggingConfigurationScreen::Props props;
  std::vector<bool> sensitiveWrites;
  // The writers change the props themselves and so stand in for the view model. The screen sees
  // the result with the next update().
  props.setLogLevel = [&](ConnectorLogLevel l) { props.logLevel = l; };
  props.setEnableSensitiveDataLogging = [&](bool v) {
    sensitiveWrites.push_back(v);
    props.enableSensitiveDataLogging = v;
  };
  LoggingConfigurationScreen screen(props);
  present(screen);
  EXPECT_FALSE(screen.sensitiveCheckbox().get_sensitive()) << "normal level: no sensitive logging";
  EXPECT_TRUE(shows(screen, L10nKey::loggingSensitiveWarning));
  // The checkbox's parent is the whole switch group, whose width and position are checked here.
  Gtk::Widget& switches = *screen.sensitiveCheckbox().get_parent();
  EXPECT_LE(switches.get_allocated_width(), 620) << "the switch group wraps at 620";
  EXPECT_GT(switches.get_allocation().get_x(), screen.levelPicker().get_allocation().get_x()) << "centred";

  // Selecting a segment writes the level into the props; the update in the next line lets the
  // sensitive checkbox follow it.
  screen.levelSegment(ConnectorLogLevel::trace).set_active(true);
  screen.update(props);
  EXPECT_TRUE(screen.sensitiveCheckbox().get_sensitive());
  screen.sensitiveCheckbox().set_active(true);
  screen.update(props);
  // The switch has to be on before the level changes, or there would be nothing to clear.
  ASSERT_TRUE(props.enableSensitiveDataLogging);

  screen.levelSegment(ConnectorLogLevel::debug).set_active(true);
  screen.update(props);  // the view model's change arrives
  // The first write is the user's tick and the second the screen's own clearing when trace was
  // left.
  EXPECT_EQ(sensitiveWrites, (std::vector<bool>{true, false}));
  // Passes the cleared value back in, so that the checkbox shows what was written.
  screen.update(props);
  EXPECT_FALSE(screen.sensitiveCheckbox().get_active());
  EXPECT_FALSE(screen.sensitiveCheckbox().get_sensitive());

  // Profile-locked at true: stays ticked and disabled, never rewritten.
  sensitiveWrites.clear();
  // The level is debug at this point and the switch is on, a pair that only a lock can keep:
  // without it the screen would write false.
  props.managedLocks.enableSensitiveDataLogging = true;
  props.enableSensitiveDataLogging = true;
  screen.update(props);
  // Another change of level, which would clear an unlocked switch.
  screen.levelSegment(ConnectorLogLevel::normal).set_active(true);
  screen.update(props);
  EXPECT_TRUE(sensitiveWrites.empty());
  EXPECT_TRUE(screen.sensitiveCheckbox().get_active());
  EXPECT_FALSE(screen.sensitiveCheckbox().get_sensitive());
}

TEST_F(SetupViewsOptions, ProfileLockedLevelShowsItsDescription) {
  LoggingConfigurationScreen::Props props;
  props.logLevel = ConnectorLogLevel::debug;
  props.managedLocks.logLevel = true;
  LoggingConfigurationScreen screen(props);
  present(screen);
  EXPECT_TRUE(screen.levelSegment(ConnectorLogLevel::debug).get_active());
  // The whole picker is disabled while the segment for the locked level stays marked.
  EXPECT_FALSE(screen.levelPicker().get_sensitive());
  EXPECT_TRUE(screen.showsLevelNotice());
  EXPECT_EQ(screen.levelDescriptionTitle().message(), LocalizedMessage(L10nKey::loggingDebugTitle));
  EXPECT_TRUE(shows(screen, L10nKey::loggingDebugDetail));
}

// ---- Summary, progress, result -----------------------------------------------------------------------------

using SetupViewsFinish = ViewsTest;

TEST_F(SetupViewsFinish, SummaryWithConnectionOnlyProfile) {
  ManagedPreferences profile;
  // Both keys are connection settings, so the profile section has a heading and a warning but no
  // line of runtime keys.
  profile.keys = {"apiBaseURL", "systemToken"};
  int installs = 0;
  // The values are update mode, clean reinstall, the profile, and the back and install callbacks.
  PreInstallSummaryScreen screen({true, false, profile, [] {}, [&] { ++installs; }});
  present(screen);
  EXPECT_TRUE(shows(screen, L10nKey::summaryReadyUpdateTitle));
  EXPECT_TRUE(shows(screen, L10nKey::summaryStepUpdateMFA));
  EXPECT_TRUE(shows(screen, L10nKey::summaryProfileHeading));
  EXPECT_TRUE(shows(screen, L10nKey::summaryProfileConnectionWarning));
  EXPECT_FALSE(showsText(screen, "apiBaseURL")) << "connection keys are not runtime keys";
  EXPECT_TRUE(shows(screen, L10nKey::commonUpdate));
  screen.shell().footer().primaryButton().clicked();
  EXPECT_EQ(installs, 1);
}

TEST_F(SetupViewsFinish, ProgressRowsByPositionAndNoButtons) {
  const LocalizedMessage running(L10nKey::progressRunningPackage, {{"packageName", "TavrinMFA.pkg"}});
  InstallProgressScreen screen({{LocalizedMessage(L10nKey::progressPreparingInstall)}, false});
  present(screen);
  // Grows the list from one row to three. Rows are matched by position and not by text, so the
  // second identical message gets a row of its own.
  screen.update({{LocalizedMessage(L10nKey::progressPreparingInstall), running, running}, false});
  EXPECT_EQ(screen.rowCount(), 3u) << "a repeated message shows twice";
  // No button may be visible while the installation runs, and that includes Cancel.
  EXPECT_FALSE(screen.shell().footer().cancelButton().get_visible());
  EXPECT_FALSE(screen.shell().footer().primaryButton().get_visible());
  EXPECT_FALSE(screen.shell().footer().backButton().get_visible());

  // A long list scrolls in its own area below the header and spinner; the page itself stays put.
  screen.update({std::vector<LocalizedMessage>(40, running), false});
  pump();
  auto page = screen.shell().scrollView().get_vadjustment();
  EXPECT_LE(page->get_upper(), page->get_page_size());
  LText* row = findText(screen, L10nKey::progressRunningPackage);
  ASSERT_NE(row, nullptr);
  // Three levels above a row is expected to be the list's own scroll area; the assertion after it
  // proves that before it is measured.
  Gtk::Widget& list = *row->get_parent()->get_parent()->get_parent();
  ASSERT_NE(dynamic_cast<Gtk::ScrolledWindow*>(&list), nullptr);
  const Gtk::Allocation area = list.get_allocation();
  // Ties the bottom edge to the page: at a page height of 500 the list has to end at 476, so it
  // fills the space and leaves just the padding.
  EXPECT_EQ(area.get_y() + area.get_height(), int(page->get_page_size()) - 24) << "down to the page's padding";
}

TEST_F(SetupViewsFinish, SuccessOpensTheInstallerLogOnlyWhenTickedAndStillThere) {
  {
    ResultScreen screen({true, std::nullopt, false});
    ASSERT_NE(screen.viewLogsCheckbox(), nullptr);
    // The checkbox exists on a successful result, but it is disabled as long as there is no file
    // to open.
    EXPECT_FALSE(screen.viewLogsCheckbox()->get_sensitive()) << "no installer log yet";
    // Works on a screen that was not put in a window. Closing opens nothing here and still asks
    // for termination.
    screen.close();
    EXPECT_TRUE(opened.empty());
    EXPECT_EQ(terminationRequests, 1);
  }
  // Written below the fixture's own root and not on the real system, and before the next screen is
  // built, so that its checkbox starts out enabled.
  root.writeFile(InstallerContract::installerLogPath, "installer ran\n");
  ResultScreen screen({true, std::nullopt, true});
  present(screen);
  EXPECT_TRUE(shows(screen, L10nKey::resultUpdateSuccessSubtitle));
  ASSERT_TRUE(screen.viewLogsCheckbox()->get_sensitive());
  screen.viewLogsCheckbox()->set_active(true);
  screen.shell().footer().primaryButton().clicked();
  ASSERT_EQ(opened.size(), 1u);
  // The opener takes a URI, so the path is expected in converted form.
  EXPECT_EQ(opened[0], Glib::filename_to_uri(root.path(InstallerContract::installerLogPath)));
  EXPECT_EQ(terminationRequests, 2);

  // The checkbox is still ticked, so the file has to be looked for again at the moment of closing.
  std::remove(root.path(InstallerContract::installerLogPath).c_str());
  screen.close();
  EXPECT_EQ(opened.size(), 1u) << "a log deleted before Close is not opened";
  // Termination is requested on each close, whether or not a log was opened.
  EXPECT_EQ(terminationRequests, 3);
}

TEST_F(SetupViewsFinish, FailureListsLogPathsAndSupportCommand) {
  // The values are success, the failure message and update mode.
  ResultScreen screen({false, std::nullopt, false});
  present(screen);
  // A failed result has no checkbox at all, unlike a success without a log, where it is disabled.
  EXPECT_EQ(screen.viewLogsCheckbox(), nullptr);
  EXPECT_TRUE(shows(screen, L10nKey::resultInstallFailedTitle));
  EXPECT_TRUE(shows(screen, L10nKey::setupErrorUnexpected)) << "no message: the unexpected-error text";
  EXPECT_TRUE(showsText(screen, InstallerContract::setupLogPath()));
  EXPECT_TRUE(showsText(screen, InstallerContract::archivedSetupLogPath()));
  // The path is listed only when the file exists, and it has not been written yet.
  EXPECT_FALSE(showsText(screen, InstallerContract::installerLogPath)) << "missing installer log is not listed";
  EXPECT_TRUE(showsText(screen, supportLogCommand()));
  EXPECT_TRUE(showsText(screen, kSupportArchiveName));

  // The file appears while the screen is shown, and the next update() has to add its path.
  root.writeFile(InstallerContract::installerLogPath, "x");
  // Changes the message, its details and the mode in one step. The details are long enough to push
  // the support steps out of view.
  screen.update({false, UserFacingMessage(LocalizedMessage(L10nKey::setupErrorInstallerFailed, {{"code", "1"}}), std::string(4000, 'e')), true});
  pump();
  EXPECT_TRUE(shows(screen, L10nKey::resultUpdateFailedTitle));
  EXPECT_TRUE(showsText(screen, InstallerContract::installerLogPath));
  EXPECT_FALSE(shows(screen, L10nKey::setupErrorUnexpected));

  // One scroll area, the page's: the long output, then the notices and the support steps below it, all
  // reached by scrolling the page.
  std::vector<Gtk::ScrolledWindow*> scrolls;
  Gtk::Label* command = nullptr;
  // Held in a std::function because the lambda has to call itself. It collects every scroll area
  // and remembers the label with the support command.
  std::function<void(Gtk::Widget&)> find = [&](Gtk::Widget& w) {
    if (auto* s = dynamic_cast<Gtk::ScrolledWindow*>(&w)) scrolls.push_back(s);
    if (auto* l = dynamic_cast<Gtk::Label*>(&w); l && l->get_text() == supportLogCommand()) command = l;
    if (auto* c = dynamic_cast<Gtk::Container*>(&w)) {
      for (Gtk::Widget* child : c->get_children()) find(*child);
    }
  };
  find(screen);
  // Asserted because a second, nested scroll area would make the scrolling below prove nothing.
  ASSERT_EQ(scrolls.size(), 1u) << "no scroll area inside the page";
  ASSERT_NE(command, nullptr);
  auto page = screen.shell().scrollView().get_vadjustment();
  // The new content is laid out a frame after it is shown: scroll once the page knows its full height.
  ASSERT_TRUE(tavrin::test::pumpMainLoopUntil(
      [&] { return command->get_allocated_height() > 1 && page->get_upper() > page->get_page_size(); },
      [] { return std::size_t{0}; }, true, std::chrono::seconds(10)));
  // The largest value an adjustment can take is its upper bound less one page, which is the very
  // end.
  page->set_value(page->get_upper() - page->get_page_size());
  pump();
  // Positions relative to the viewport include the scrolling, so 0 up to its height is the part
  // the user sees.
  Gtk::Widget& viewport = *screen.shell().scrollView().get_child();
  int x = 0, y = 0;
  ASSERT_TRUE(command->translate_coordinates(viewport, 0, 0, x, y));
  // Shows that the page really moved; otherwise the command could be in view without any
  // scrolling.
  EXPECT_GT(page->get_value(), 0);
  EXPECT_GE(y, 0);
  EXPECT_LE(y + command->get_allocated_height(), viewport.get_allocated_height())
      << "the support command is in view at the page's end";
}

}  // namespace

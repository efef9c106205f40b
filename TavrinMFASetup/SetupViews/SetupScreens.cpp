/*
 * Builds the pages of the setup window and refreshes them from plain values. A page is handed a
 * Props struct of values and callbacks, asks rule functions such as statusChoice() or formView()
 * what to show, and writes the answer into its widgets; user input leaves through the callbacks
 * and returns as new Props. Writing to a widget emits the same signals as a user does, so the
 * form, bypass and logging pages raise updating_ meanwhile to mute their handlers. Those pages and
 * the status page keep their widgets, the summary and result pages rebuild their body, and the
 * progress page replaces only rows that differ.
 */
#include "SetupScreens.h"

#include <algorithm>

#include "TavrinMFASetup/Localization/L10n.h"
#include "TavrinMFASetup/SetupCore/InstallerContract.h"
#include "tavrin/platform/SystemRoot.h"

namespace {

void addClass(Gtk::Widget& w, const char* cls) { w.get_style_context()->add_class(cls); }

// Shows or hides a widget that a later show_all() must leave alone.
void showIf(Gtk::Widget& w, bool visible) {
  // The flag has to change first: show_all() does nothing on a widget whose no_show_all is still
  // set. When hiding, the flag stays set, so a show_all() on a parent skips this widget and
  // everything in it.
  w.set_no_show_all(!visible);
  if (visible) {
    w.show_all();
  } else {
    w.hide();
  }
}

// The label is managed, so the container it is packed into owns and deletes it; callers keep no
// pointer to it.
Gtk::Label* technicalLabel(const std::string& text) {
  auto* label = Gtk::make_managed<Gtk::Label>(text);
  label->set_selectable(true);
  label->set_can_focus(false);  // selectable by mouse without taking the initial focus (which selects all)
  label->set_line_wrap(true);
  // A file path or a command can be one long word. This mode may break inside it, where wrapping
  // at words alone would force the page to be as wide as the whole path.
  label->set_line_wrap_mode(Pango::WRAP_WORD_CHAR);
  label->set_xalign(0);
  label->set_halign(Gtk::ALIGN_START);
  addClass(*label, "tavrin-technical");
  return label;
}

// A managed text for content that is built and dropped as a whole. The returned pointer is good
// only as long as the container the text is packed into.
LText* managedText(LocalizedMessage message, std::initializer_list<const char*> classes = {}) {
  auto* text = Gtk::make_managed<LText>(std::move(message));
  for (const char* c : classes) addClass(*text, c);
  return text;
}

}  // namespace

// The shell keeps a reference to content_, so content_ has to exist before the shell and outlive
// it. Derived screens pack their widgets into content_ from their own constructors, when it
// already sits inside the shell.
SetupScreen::SetupScreen(int spacing, ShellConfig config)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL, 0),
      content_(Gtk::ORIENTATION_VERTICAL, spacing),
      shell_(content_, std::move(config)) {
  // Repeated calls are harmless, since the sheet is installed once per process; calling it here
  // means whichever screen is built first is already styled.
  TavrinStyle::install();
  pack_start(shell_, Gtk::PACK_EXPAND_WIDGET);
}

// ---- Scanning ----------------------------------------------------------------------------------------------

ScanningScreen::ScanningScreen()
    : SetupScreen(24, ShellConfig{}),
      header_(L10nKey::scanningTitle, L10nKey::scanningSubtitle, InstallerHeader::TitleColor::navy),
      progress_(L10nKey::scanningProgress) {
  // The default ShellConfig used above names no back or primary button and leaves showsCancel
  // true, so the footer has nothing that leads forward. The page goes away when the view model
  // names another screen.
  addClass(progress_, "tavrin-label");
  spinner_.set_size_request(32, 32);
  spinner_.start();
  row_.set_margin_top(18);
  row_.pack_start(spinner_, Gtk::PACK_SHRINK);
  row_.pack_start(progress_, Gtk::PACK_SHRINK);
  content_.pack_start(header_, Gtk::PACK_SHRINK);
  content_.pack_start(row_, Gtk::PACK_SHRINK);
  show_all();
}

// ---- Status ------------------------------------------------------------------------------------------------

PreflightStatusScreen::PreflightStatusScreen(Props props)
    : SetupScreen(0, ShellConfig{std::nullopt, L10nKey::commonContinue, false, true, {}, {}}),
      header_(L10nKey::welcomeTitle, L10nKey::welcomeSubtitle, InstallerHeader::TitleColor::navy),
      help_(L10nKey::welcomeHelp),
      updateRow_(L10nKey::welcomeUpdateCurrent, [this] { if (props_.setCleanReinstall) props_.setCleanReinstall(false); }),
      cleanRow_(L10nKey::welcomeCleanInstallation, [this] { if (props_.setCleanReinstall) props_.setCleanReinstall(true); }),
      lockNotice_(NoticeBox::Kind::updateLock, L10nKey::welcomeUpdateLockNotice) {
  // 270 by 460 plus the page's padding and the footer is taller than the fixed window: the picture may
  // shrink to the visible page height, so the welcome page does not scroll for the sake of its picture.
  illustration_.setFrame(270, 460);
  illustration_.set_valign(Gtk::ALIGN_FILL);
  shell_.fillPageHeight();
  addClass(help_, "tavrin-links");
  column_.set_margin_top(18);
  column_.set_hexpand(true);
  column_.set_valign(Gtk::ALIGN_START);
  choices_.set_margin_top(22);
  lockNotice_.set_margin_top(8);
  choices_.pack_start(updateRow_, Gtk::PACK_SHRINK);
  choices_.pack_start(cleanRow_, Gtk::PACK_SHRINK);
  choices_.pack_start(lockNotice_, Gtk::PACK_SHRINK);
  // At its natural width the row reacts only to clicks on its mark and text; filling the column
  // would make the empty space to its right choose it too.
  updateRow_.set_halign(Gtk::ALIGN_START);
  cleanRow_.set_halign(Gtk::ALIGN_START);
  column_.pack_start(header_, Gtk::PACK_SHRINK);
  column_.pack_start(help_, Gtk::PACK_SHRINK);
  column_.pack_start(choices_, Gtk::PACK_SHRINK);
  row_.pack_start(illustration_, Gtk::PACK_SHRINK);
  row_.pack_start(column_, Gtk::PACK_EXPAND_WIDGET);
  content_.pack_start(row_, Gtk::PACK_EXPAND_WIDGET);
  show_all();
  // The first values take the same path as later ones. update() then hides again whatever
  // show_all() has just revealed but the rules leave out.
  update(std::move(props));
}

// Clicking a choice row does not move its mark. The click calls setCleanReinstall, and the marks
// follow when the changed value arrives here in new props, so the two rows cannot drift away from
// the value they stand for.
void PreflightStatusScreen::update(Props props) {
  props_ = std::move(props);
  // The footer lambda captures the screen and looks up onContinue at the click, so it needs no
  // copy of the callback. The closing argument fills primaryBusy, which the constructor's shorter
  // list leaves false.
  shell_.update(ShellConfig{std::nullopt, L10nKey::commonContinue, false, true, {},
                            [this] {
                              if (props_.onContinue) props_.onContinue();
                            },
                            props_.busy});
  const StatusChoice choice = statusChoice(props_.isUpdate, props_.cleanReinstall);
  showIf(choices_, choice.showsChoiceRows);
  updateRow_.setSelected(choice.updateRowSelected);
  cleanRow_.setSelected(choice.cleanRowSelected);
  // The notice is a child of choices_, so it can be seen only while the choice rows are shown as
  // well, whatever this flag says.
  showIf(lockNotice_, choice.showsUpdateLockNotice);
}

// ---- Form --------------------------------------------------------------------------------------------------

FieldErrors::FieldErrors() : Gtk::Box(Gtk::ORIENTATION_VERTICAL, 2) { set_no_show_all(true); }

// Always: a box's mode is derived from its children and kept while it is hidden, so one measured empty
// stayed of constant height and its parent measured a wrapped error as a single line.
Gtk::SizeRequestMode FieldErrors::get_request_mode_vfunc() const { return Gtk::SIZE_REQUEST_HEIGHT_FOR_WIDTH; }

// Replaces the listed issues as a whole. The rows are owned by rows_ and not by the box, and
// shown_ is the list they were built from; the two have to change together.
void FieldErrors::setErrors(const std::vector<CredentialValidationIssue>& errors) {
  // The form calls this on each render, including those caused by a mere focus change, so an
  // unchanged list must cost nothing. On a fresh page both lists are empty: the call returns here
  // and the box stays hidden as constructed.
  if (errors == shown_) return;
  shown_ = errors;
  // Rows leave the box before clear() destroys them, so the container never holds a widget that is
  // being deleted by its owner.
  for (auto& row : rows_) remove(*row);
  rows_.clear();
  for (CredentialValidationIssue issue : shown_) {
    rows_.push_back(std::make_unique<LText>(localizedMessage(issue)));
    addClass(*rows_.back(), "tavrin-red");
    pack_start(*rows_.back(), Gtk::PACK_SHRINK);
    rows_.back()->show();
  }
  showIf(*this, !shown_.empty());
}

// The text is an LText child and not the button's built-in label, so renderAllTexts() finds it and
// can translate it again after a language change.
LCheckButton::LCheckButton(L10nKey label) : label_(label) {
  add(label_);
  set_halign(Gtk::ALIGN_START);  // as wide as its label: a click beside the text does not toggle it
  // Taking the focus does not make the check box the window's default widget, which leaves that
  // role to the footer's primary button.
  set_receives_default(false);
}

// Two states meet on this page. props_ is what the owner supplies: input, validation, locks and
// the result of the application check. local_ is what only the page knows, such as the focused
// field and the show-key choice. render() feeds both to formView(), so a change to either one has
// to be followed by a render.
SetupFormScreen::SetupFormScreen(Props props)
    : SetupScreen(22, ShellConfig{}),
      header_(L10nKey::credentialsTitle, L10nKey::credentialsSubtitle, InstallerHeader::TitleColor::navy),
      showKeyLabel_(L10nKey::credentialsShowKey),
      apiBlock_(L10nKey::credentialsAPIServerLabel, apiBox_),
      tokenBlock_(L10nKey::credentialsSystemTokenLabel, tokenBox_),
      keyBlock_(L10nKey::credentialsSecretKeyLabel, keyOuter_),
      adminHelp_(L10nKey::credentialsAdminConsoleHelp),
      createHelp_(L10nKey::credentialsCreateApplicationHelp),
      correctHelp_(L10nKey::credentialsCorrectValuesRequired) {
  // Stored before any signal is connected, because the handlers and render() read props_. The
  // widgets themselves get their values from the render() that ends this constructor.
  props_ = std::move(props);
  // Set once and for all: render() passes false for hasPlaceholder on this entry, so the
  // preserved-value placeholder of the other two never replaces it.
  api_.set_placeholder_text(CredentialValidator::productionAPIBaseURL());
  // The field blocks were given these boxes while they were still empty. They refer to the same
  // widgets, so filling the boxes now is enough.
  apiBox_.pack_start(api_, Gtk::PACK_SHRINK);
  apiBox_.pack_start(apiErrors_, Gtk::PACK_SHRINK);
  tokenBox_.pack_start(token_, Gtk::PACK_SHRINK);
  tokenBox_.pack_start(tokenErrors_, Gtk::PACK_SHRINK);
  keyBox_.pack_start(key_, Gtk::PACK_SHRINK);
  keyBox_.pack_start(keyErrors_, Gtk::PACK_SHRINK);
  keyOuter_.pack_start(keyBox_, Gtk::PACK_SHRINK);
  showKey_.add(showKeyLabel_);
  showKey_.set_halign(Gtk::ALIGN_START);  // clickable on its label, not across the row
  showKey_.set_receives_default(false);
  keyOuter_.pack_start(showKey_, Gtk::PACK_SHRINK);
  // 620 wide, centred (the window's fixed width leaves 696 for the page's content).
  fields_.set_size_request(620, -1);
  fields_.set_halign(Gtk::ALIGN_CENTER);
  fields_.pack_start(apiBlock_, Gtk::PACK_SHRINK);
  fields_.pack_start(tokenBlock_, Gtk::PACK_SHRINK);
  fields_.pack_start(keyBlock_, Gtk::PACK_SHRINK);
  addClass(adminHelp_, "tavrin-links");
  helps_.set_halign(Gtk::ALIGN_START);
  for (LText* t : {&adminHelp_, &createHelp_, &correctHelp_}) helps_.pack_start(*t, Gtk::PACK_SHRINK);
  checkErrorIcon_.set_from_icon_name("dialog-warning-symbolic", Gtk::ICON_SIZE_BUTTON);
  checkErrorIcon_.set_valign(Gtk::ALIGN_START);
  addClass(checkErrorBox_, "tavrin-red");
  checkErrorBox_.pack_start(checkErrorIcon_, Gtk::PACK_SHRINK);
  checkErrorBox_.set_halign(Gtk::ALIGN_START);
  // The box starts with nothing but its icon. Without this flag the show_all() below would display
  // a lone warning sign before any check has failed.
  checkErrorBox_.set_no_show_all(true);
  content_.pack_start(header_, Gtk::PACK_SHRINK);
  content_.pack_start(fields_, Gtk::PACK_SHRINK);
  content_.pack_start(helps_, Gtk::PACK_SHRINK);
  content_.pack_start(crossErrors_, Gtk::PACK_SHRINK);
  content_.pack_start(checkErrorBox_, Gtk::PACK_SHRINK);

  // One table gives the three entries identical handlers. The field is copied into each lambda,
  // since the loop variables are gone by the time a signal fires.
  const std::pair<Gtk::Entry*, FormField> entries[] = {
      {&api_, FormField::apiURL}, {&token_, FormField::systemToken}, {&key_, FormField::secretKey}};
  for (auto [entry, field] : entries) {
    entry->set_hexpand(true);
    // This signal also fires when render() sets the text; fieldEdited() tells the two apart by
    // updating_.
    entry->signal_changed().connect([this, field = field] { fieldEdited(field); });
    // Return in an entry takes the same road as the primary button, so it cannot get past the
    // validation.
    entry->signal_activate().connect([this] { attemptContinue(); });
    entry->signal_focus_in_event().connect([this, field = field](GdkEventFocus*) {
      if (destroying_) return false;
      // The focus is part of local_ and so an input to formView(): what the page shows may depend
      // on it, hence the immediate render.
      formFocusChanged(local_, field);
      render();
      return false;
    });
    entry->signal_focus_out_event().connect([this, field = field](GdkEventFocus*) {
      // Only the field still on record may clear the focus. Suppose attemptContinue() moves it
      // from the token to the key: focusedField is already secretKey when the token's focus-out
      // arrives, the comparison fails, and the new target is not wiped.
      if (!destroying_ && local_.focusedField == field) {
        formFocusChanged(local_, std::nullopt);
        render();
      }
      return false;
    });
  }
  // A new check error sits below the help texts, under the fold of a short window: scroll it into view
  // and give it the keyboard focus, as a field with errors gets it after a submit.
  checkErrorBox_.signal_size_allocate().connect([this](Gtk::Allocation&) {
    // Scrolling needs the box's final place on the page, which is known only once it has been
    // allocated. Allocations happen again on any resize, so the flag limits the reveal to the
    // first one after a new error.
    if (!revealCheckError_ || !checkError_ || destroying_) return;
    // Cleared before the calls below, as these can lead to another allocation and would otherwise
    // run this handler again.
    revealCheckError_ = false;
    shell_.scrollToShow(checkErrorBox_);
    Gtk::Label& summary = checkError_->summary();
    // A label can take the keyboard focus only when it is selectable. Gaining the focus may select
    // its whole text, so the empty region set afterwards removes that highlight.
    summary.set_selectable(true);
    summary.grab_focus();
    summary.select_region(0, 0);
    // The focus now rests on the error text, so no field may remain recorded as the focused one.
    local_.focusedField = std::nullopt;
  });
  showKey_.signal_toggled().connect([this] {
    // render() sets this box from local_.showSecretKey, and that must not count as a click. The
    // choice stays within the page and is not reported through props_.
    if (updating_) return;
    local_.showSecretKey = showKey_.get_active();
    render();
  });
  show_all();
  render();
}

// A focused entry loses its focus while the members around it are being torn down.
SetupFormScreen::~SetupFormScreen() { destroying_ = true; }

// Maps a field to its entry. apiURL is named instead of being left to a default label, so the
// compiler can warn about a new field that nobody has placed; until placed, it would land on the
// API entry.
Gtk::Entry& SetupFormScreen::entry(FormField field) {
  switch (field) {
    case FormField::systemToken: return token_;
    case FormField::secretKey: return key_;
    case FormField::apiURL: break;
  }
  return api_;
}

const FieldErrors& SetupFormScreen::errors(FormField field) const {
  switch (field) {
    case FormField::systemToken: return tokenErrors_;
    case FormField::secretKey: return keyErrors_;
    case FormField::apiURL: break;
  }
  return apiErrors_;
}

void SetupFormScreen::update(Props props) {
  props_ = std::move(props);
  render();
}

// Sends one edited entry to the owner as a complete SetupInput: the current input is copied, only
// the edited member is replaced, and the whole is handed over.
void SetupFormScreen::fieldEdited(FormField field) {
  if (updating_ || destroying_) return;
  SetupInput input = props_.input;
  std::string& target = field == FormField::apiURL        ? input.apiBaseURL
                        : field == FormField::systemToken ? input.systemToken
                                                          : input.secretKey;
  const std::string text = entry(field).get_text();
  // A change signal that leaves the text equal to the known value reports nothing, so
  // onCredentialsChanged fires for real edits only.
  if (text == target) return;
  target = text;
  // The page's own copy is updated before anyone is told. Otherwise a render caused by something
  // else, such as a focus change, would find the old value in props_ and write it over what the
  // user has just typed.
  props_.input = input;
  // The value goes out first, so that onCredentialsChanged finds it in place. setInput can lead
  // straight back to update(), so props_ may already be a newer one when the second callback is
  // looked up.
  if (props_.setInput) props_.setInput(input);
  if (props_.onCredentialsChanged) props_.onCredentialsChanged();
}

namespace {
// Reduces the four error lists to flags. They are matched by position (API URL, system token,
// secret key, cross-field) and are all booleans, so a swapped pair would compile without
// complaint.
FormIssues issuesOf(const CredentialValidation& v) {
  return {!v.apiURLErrors.empty(), !v.systemTokenErrors.empty(), !v.secretKeyErrors.empty(),
          !v.crossFieldErrors.empty()};
}
}  // namespace

// Brings all widgets in line with props_ and local_. It can run at any time and any number of
// times: texts, error rows and the check error are touched only where they differ from what is
// shown.
void SetupFormScreen::render() {
  const bool valid = props_.validation.isValid();
  const FormView view = formView(issuesOf(props_.validation), valid, props_.isUpdateLock, props_.updateLocks,
                                 props_.isCheckingApplication, local_);
  // From here until the flag drops, the changed and toggled signals set off by these writes are
  // ignored. Without it, filling in a value would be reported to the owner as a user's edit.
  updating_ = true;
  const std::string preserved = L10n::text(L10nKey::commonPreservedPlaceholder);
  auto apply = [&](Gtk::Entry& e, const std::string& value, const FormFieldView& v, bool hasPlaceholder) {
    // While the user types, the entry already holds what fieldEdited() stored, so nothing is
    // written and the cursor stays where it is. Only a value changed from elsewhere replaces the
    // text.
    if (e.get_text() != value) e.set_text(value);
    e.set_sensitive(!v.disabled);
    if (hasPlaceholder) e.set_placeholder_text(v.showsPreservedPlaceholder ? preserved : "");
  };
  apply(api_, props_.input.apiBaseURL, view.apiURL, false);
  apply(token_, props_.input.systemToken, view.systemToken, true);
  apply(key_, props_.input.secretKey, view.secretKey, true);
  key_.set_visibility(view.secretKeyInClear);
  showKey_.set_active(local_.showSecretKey);
  showKey_.set_sensitive(!view.showKeyCheckboxDisabled);
  // Validation may already have found issues that the rules still hold back. Passing an empty list
  // instead hides the box without losing them; they remain in props_.validation for a later
  // render.
  apiErrors_.setErrors(view.apiURL.showsErrors ? props_.validation.apiURLErrors : std::vector<CredentialValidationIssue>{});
  tokenErrors_.setErrors(view.systemToken.showsErrors ? props_.validation.systemTokenErrors
                                                      : std::vector<CredentialValidationIssue>{});
  keyErrors_.setErrors(view.secretKey.showsErrors ? props_.validation.secretKeyErrors
                                                  : std::vector<CredentialValidationIssue>{});
  crossErrors_.setErrors(view.showsCrossFieldErrors ? props_.validation.crossFieldErrors
                                                    : std::vector<CredentialValidationIssue>{});
  // The view is rebuilt only for a different error. Doing it on each render would raise
  // revealCheckError_ again and pull the focus out of the field being edited. The same error
  // arriving twice with no clearing in between counts as no change.
  if (props_.applicationCheckError != shownCheckError_) {
    if (checkError_) checkErrorBox_.remove(*checkError_);
    checkError_.reset();
    shownCheckError_ = props_.applicationCheckError;
    if (shownCheckError_) {
      checkError_ = std::make_unique<UserFacingMessageView>(*shownCheckError_);
      checkErrorBox_.pack_start(*checkError_, Gtk::PACK_EXPAND_WIDGET);
      revealCheckError_ = true;  // once the box has its place on the page
    }
    showIf(checkErrorBox_, bool(shownCheckError_));
  }
  updating_ = false;
  // The primary button leads to attemptContinue() and not directly to onNext, so a click passes
  // through the same check as Return does.
  shell_.update(ShellConfig{L10nKey::commonGoBack, view.primaryTitle, view.primaryDisabled, true,
                            [this] { if (props_.onBack) props_.onBack(); },
                            [this] { attemptContinue(); }});
}

// Asks formAttemptContinue() whether the page may be left; it also gets local_, whose focusedField
// then tells applyFocus() where to go. The render comes after the focus has settled, so it shows
// the final state, and onNext comes last because it may lead away from this page.
void SetupFormScreen::attemptContinue() {
  const bool valid = props_.validation.isValid();
  const bool next = formAttemptContinue(local_, issuesOf(props_.validation), valid);
  applyFocus();
  render();
  if (next && props_.onNext) props_.onNext();
}

// Carries focusedField over to the real widgets. The value is copied first, because moving the
// focus runs the focus handlers above, and these write to local_ themselves.
void SetupFormScreen::applyFocus() {
  const std::optional<FormField> wanted = local_.focusedField;
  if (wanted) {
    entry(*wanted).grab_focus();
  } else if (auto* window = dynamic_cast<Gtk::Window*>(get_toplevel())) {
    // With no field wanted, the focus is taken off altogether. If the page is not inside a window
    // yet, the cast gives null and nothing happens.
    window->unset_focus();
  }
  // Focus events may have arrived synchronously; the wanted field stays the focused one.
  local_.focusedField = wanted;
}

// ---- Bypass ------------------------------------------------------------------------------------------------

BypassMFAScreen::BypassMFAScreen(Props props)
    : SetupScreen(22, ShellConfig{}),
      header_(L10nKey::bypassTitle, L10nKey::bypassSubtitle, InstallerHeader::TitleColor::navy),
      recommendation_(L10nKey::bypassRecommendation),
      bypass_(L10nKey::bypassUnavailableTitle),
      offline_(L10nKey::bypassUnreachableTitle),
      unavailableTitle_(L10nKey::bypassUnavailableTitle),
      unavailableText_(L10nKey::bypassUnavailableDescription),
      unreachableTitle_(L10nKey::bypassUnreachableTitle),
      unreachableText_(L10nKey::bypassUnreachableDescription) {
  for (LText* t : {&unavailableTitle_, &unreachableTitle_}) {
    addClass(*t, "tavrin-label");
    addClass(*t, "tavrin-navy");
  }
  toggles_.pack_start(bypass_, Gtk::PACK_SHRINK);
  toggles_.pack_start(failNotice_, Gtk::PACK_SHRINK);
  toggles_.pack_start(offline_, Gtk::PACK_SHRINK);
  toggles_.pack_start(offlineNotice_, Gtk::PACK_SHRINK);
  unavailable_.pack_start(unavailableTitle_, Gtk::PACK_SHRINK);
  unavailable_.pack_start(unavailableText_, Gtk::PACK_SHRINK);
  unreachable_.pack_start(unreachableTitle_, Gtk::PACK_SHRINK);
  unreachable_.pack_start(unreachableText_, Gtk::PACK_SHRINK);
  descriptions_.pack_start(unavailable_, Gtk::PACK_SHRINK);
  descriptions_.pack_start(unreachable_, Gtk::PACK_SHRINK);
  content_.pack_start(header_, Gtk::PACK_SHRINK);
  content_.pack_start(recommendation_, Gtk::PACK_SHRINK);
  content_.pack_start(toggles_, Gtk::PACK_SHRINK);
  content_.pack_start(descriptions_, Gtk::PACK_SHRINK);
  bypass_.signal_toggled().connect([this] {
    if (!updating_ && props_.setBypassEnabled) props_.setBypassEnabled(bypass_.get_active());
  });
  offline_.signal_toggled().connect([this] {
    if (!updating_ && props_.setOfflineAuthEnabled) props_.setOfflineAuthEnabled(offline_.get_active());
  });
  show_all();
  // Has to follow the packing and show_all(): it hides the two profile notices unless their
  // settings are locked.
  update(std::move(props));
}

void BypassMFAScreen::update(Props props) {
  props_ = std::move(props);
  const OptionLocks locks = optionLocks(props_.isUpdateLock, props_.updateLocks, props_.managedLocks);
  // set_active() emits toggled whenever the state really changes, so the flag keeps a value that
  // came from the owner from being sent back as a user's choice.
  updating_ = true;
  bypass_.set_active(props_.bypassEnabled);
  bypass_.set_sensitive(!locks.failMode);
  offline_.set_active(props_.offlineAuthEnabled);
  offline_.set_sensitive(!locks.offlineAuth);
  updating_ = false;
  // Greying and notice follow different sources. optionLocks() is given the update locks and the
  // managed ones, while the notice looks at the managed ones alone, so a switch can be disabled
  // without a notice under it.
  showIf(failNotice_, props_.managedLocks.failMode);
  showIf(offlineNotice_, props_.managedLocks.offlineAuth);
  shell_.update(ShellConfig{L10nKey::commonGoBack, L10nKey::commonContinue, false, true,
                            [this] { if (props_.onBack) props_.onBack(); },
                            [this] { if (props_.onNext) props_.onNext(); }});
}

// ---- Logging -----------------------------------------------------------------------------------------------

LoggingConfigurationScreen::LoggingConfigurationScreen(Props props)
    : SetupScreen(22, ShellConfig{}),
      header_(L10nKey::loggingTitle, L10nKey::loggingSubtitle, InstallerHeader::TitleColor::navy),
      normal_(group_),
      debug_(group_),
      trace_(group_),
      normalLabel_(L10nKey::loggingNormalTitle),
      debugLabel_(L10nKey::loggingDebugTitle),
      traceLabel_(L10nKey::loggingTraceTitle),
      levelBlock_(L10nKey::loggingLevelLabel, picker_),
      levelTitle_(L10nKey::loggingNormalTitle),
      levelDetail_(L10nKey::loggingNormalDetail),
      requests_(L10nKey::loggingRequestResponseToggle),
      requestsHelp_(L10nKey::loggingRequestResponseHelp),
      sensitive_(L10nKey::loggingSensitiveToggle),
      sensitiveWarning_(NoticeBox::Kind::warning, L10nKey::loggingSensitiveWarning) {
  // GTK's own style class for neighbouring buttons drawn as one joined strip.
  addClass(picker_, "linked");
  picker_.set_halign(Gtk::ALIGN_START);
  const std::pair<Gtk::RadioButton*, LText*> segments[] = {
      {&normal_, &normalLabel_}, {&debug_, &debugLabel_}, {&trace_, &traceLabel_}};
  for (auto [button, label] : segments) {
    button->set_mode(false);  // drawn as a segment, not a radio
    button->set_receives_default(false);
    label->set_halign(Gtk::ALIGN_CENTER);
    button->add(*label);
    // Integer division gives 146, so the three segments ask for 438 in all. This is a minimum: a
    // longer translated label widens its own segment.
    button->set_size_request(440 / 3, -1);
    picker_.pack_start(*button, Gtk::PACK_SHRINK);
  }
  for (ConnectorLogLevel level : kConnectorLogLevelAllCases) {
    levelSegment(level).signal_toggled().connect([this, level] {
      // Picking a segment emits toggled twice, once for the one switched off and once for the one
      // switched on. Going from normal to debug, the signal from normal_ finds it inactive and
      // stops here, and only debug_ reports its level.
      if (updating_ || !levelSegment(level).get_active()) return;
      if (props_.setLogLevel) props_.setLogLevel(level);
    });
  }
  addClass(levelTitle_, "tavrin-label");
  addClass(levelTitle_, "tavrin-navy");
  levelDescription_.pack_start(levelTitle_, Gtk::PACK_SHRINK);
  levelDescription_.pack_start(levelDetail_, Gtk::PACK_SHRINK);
  levelGroup_.pack_start(levelBlock_, Gtk::PACK_SHRINK);
  levelGroup_.pack_start(levelNotice_, Gtk::PACK_SHRINK);
  levelGroup_.pack_start(levelDescription_, Gtk::PACK_SHRINK);
  addClass(requestsHelp_, "tavrin-secondary");
  switches_.set_halign(Gtk::ALIGN_CENTER);
  switches_.pack_start(requests_, Gtk::PACK_SHRINK);
  switches_.pack_start(requestsNotice_, Gtk::PACK_SHRINK);
  switches_.pack_start(requestsHelp_, Gtk::PACK_SHRINK);
  switches_.pack_start(sensitive_, Gtk::PACK_SHRINK);
  switches_.pack_start(sensitiveNotice_, Gtk::PACK_SHRINK);
  switches_.pack_start(sensitiveWarning_, Gtk::PACK_SHRINK);
  content_.pack_start(header_, Gtk::PACK_SHRINK);
  content_.pack_start(levelGroup_, Gtk::PACK_SHRINK);
  content_.pack_start(switches_, Gtk::PACK_SHRINK);
  requests_.signal_toggled().connect([this] {
    if (!updating_ && props_.setDebugTavrinRequests) props_.setDebugTavrinRequests(requests_.get_active());
  });
  sensitive_.signal_toggled().connect([this] {
    if (!updating_ && props_.setEnableSensitiveDataLogging)
      props_.setEnableSensitiveDataLogging(sensitive_.get_active());
  });
  show_all();
  update(std::move(props));
}

// Maps a level to its button, both for connecting the handlers and for selecting. A value not
// named in the switch ends up at the normal segment.
Gtk::RadioButton& LoggingConfigurationScreen::levelSegment(ConnectorLogLevel level) {
  switch (level) {
    case ConnectorLogLevel::debug: return debug_;
    case ConnectorLogLevel::trace: return trace_;
    case ConnectorLogLevel::normal: break;
  }
  return normal_;
}

void LoggingConfigurationScreen::update(Props props) {
  props_ = std::move(props);
  const OptionLocks locks = optionLocks(props_.isUpdateLock, props_.updateLocks, props_.managedLocks);
  // A changed level (not the first render) may clear the sensitive switch; that write re-renders us.
  const bool levelChanged = lastLevel_ && *lastLevel_ != props_.logLevel;
  // Recorded before the write below. That write can call update() again from within, and the inner
  // call must no longer see the level as changed. On a new page lastLevel_ is empty, so merely
  // opening it alters no setting.
  lastLevel_ = props_.logLevel;
  if (levelChanged) {
    // The rule may return nothing, which means leave the switch alone. A value is sent only if it
    // differs from the current one, so a switch that is already off causes no call.
    if (auto write = sensitiveWriteOnLevelChange(props_.logLevel, locks);
        write && props_.enableSensitiveDataLogging != *write && props_.setEnableSensitiveDataLogging) {
      // The page's copy changes first, so the controls below are drawn with the new value even if
      // the callback brings no new props. If it does, the code below simply goes on with the props
      // stored by that inner call.
      props_.enableSensitiveDataLogging = *write;
      props_.setEnableSensitiveDataLogging(*write);
    }
  }
  const LoggingControls controls = loggingControls(locks, props_.logLevel);
  updating_ = true;
  // Activating one button of the group switches the others off, so a single call sets all three.
  levelSegment(props_.logLevel).set_active(true);
  picker_.set_sensitive(!controls.levelDisabled);
  requests_.set_active(props_.debugTavrinRequests);
  requests_.set_sensitive(!controls.requestResponseDisabled);
  sensitive_.set_active(props_.enableSensitiveDataLogging);
  sensitive_.set_sensitive(!controls.sensitiveDisabled);
  updating_ = false;
  const LevelTexts texts = levelTexts(props_.logLevel);
  // The description describes the level in props_, not the button last clicked, so it changes
  // together with the selection when new props arrive.
  levelTitle_.setMessage(texts.title);
  levelDetail_.setMessage(texts.detail);
  showIf(levelNotice_, props_.managedLocks.logLevel);
  showIf(requestsNotice_, props_.managedLocks.debugTavrinRequests);
  showIf(sensitiveNotice_, props_.managedLocks.enableSensitiveDataLogging);
  shell_.update(ShellConfig{L10nKey::commonGoBack, L10nKey::commonContinue, false, true,
                            [this] { if (props_.onBack) props_.onBack(); },
                            [this] { if (props_.onNext) props_.onNext(); }});
}

// ---- Summary -----------------------------------------------------------------------------------------------

PreInstallSummaryScreen::PreInstallSummaryScreen(Props props) : SetupScreen(0, ShellConfig{}) {
  update(std::move(props));
}

void PreInstallSummaryScreen::update(Props props) {
  props_ = std::move(props);
  const SummaryView view = summaryView(props_.isUpdate, props_.cleanReinstall, props_.managedPreferences);
  // The old body must leave content_ before the assignment below destroys it. Its managed children
  // go with it, so nothing may hold a pointer into a body across updates.
  if (body_) content_.remove(*body_);
  body_ = std::make_unique<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 22);
  body_->pack_start(*Gtk::make_managed<InstallerHeader>(view.title, view.subtitle, InstallerHeader::TitleColor::navy),
                    Gtk::PACK_SHRINK);
  body_->pack_start(*managedText(view.instructions), Gtk::PACK_SHRINK);
  auto* steps = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 6);
  auto* heading = managedText(L10nKey::summaryStepsHeading, {"tavrin-label"});
  heading->set_margin_bottom(2);
  steps->pack_start(*heading, Gtk::PACK_SHRINK);
  for (L10nKey step : view.steps) {
    auto* row = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 8);
    auto* bullet = Gtk::make_managed<Gtk::Label>("\u2022");
    addClass(*bullet, "tavrin-secondary");
    // Keeps the bullet beside the first line when a long step wraps; centred, it would drop to the
    // middle of the text.
    bullet->set_valign(Gtk::ALIGN_START);
    auto* text = managedText(step);
    // Selectable for copying but without keyboard focus, or the first step would receive the
    // initial focus and appear fully highlighted.
    text->set_selectable(true);
    text->set_can_focus(false);
    row->pack_start(*bullet, Gtk::PACK_SHRINK);
    row->pack_start(*text, Gtk::PACK_EXPAND_WIDGET);
    steps->pack_start(*row, Gtk::PACK_SHRINK);
  }
  body_->pack_start(*steps, Gtk::PACK_SHRINK);
  if (view.showsProfile) {
    auto* profile = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 6);
    auto* profileHeading = managedText(L10nKey::summaryProfileHeading, {"tavrin-label"});
    profileHeading->set_margin_bottom(2);
    profile->pack_start(*profileHeading, Gtk::PACK_SHRINK);
    // No line at all is shown when there are no key names to list; otherwise they are inserted
    // into the message through its "keys" argument.
    if (view.profileKeysLine) {
      auto* sets = managedText(LocalizedMessage(L10nKey::summaryProfileSets, {{"keys", *view.profileKeysLine}}));
      sets->set_selectable(true);
      sets->set_can_focus(false);
      profile->pack_start(*sets, Gtk::PACK_SHRINK);
    }
    if (view.showsConnectionWarning) {
      profile->pack_start(
          *Gtk::make_managed<NoticeBox>(NoticeBox::Kind::warning, L10nKey::summaryProfileConnectionWarning, false),
          Gtk::PACK_SHRINK);
    }
    body_->pack_start(*profile, Gtk::PACK_SHRINK);
  }
  content_.pack_start(*body_, Gtk::PACK_SHRINK);
  // New GTK 3 widgets start out hidden, so this is needed after each rebuild and not just the
  // first.
  show_all();
  shell_.update(ShellConfig{L10nKey::commonGoBack, view.primaryTitle, false, true,
                            [this] { if (props_.onBack) props_.onBack(); },
                            [this] { if (props_.onInstall) props_.onInstall(); }});
}

// ---- Progress ----------------------------------------------------------------------------------------------

InstallProgressScreen::InstallProgressScreen(Props props)
    : SetupScreen(20, ShellConfig{std::nullopt, std::nullopt, false, false, {}, {}}),
      header_(L10nKey::progressInstallTitle, L10nKey::progressInstallSubtitle, InstallerHeader::TitleColor::navy) {
  spinner_.set_size_request(32, 32);
  spinner_.set_margin_top(10);
  spinner_.set_halign(Gtk::ALIGN_START);
  spinner_.start();
  // With no horizontal scrolling the list is held to the page's width and long messages wrap
  // instead of running off to the side.
  scroll_.set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_AUTOMATIC);
  scroll_.set_overlay_scrolling(false);
  scroll_.set_vexpand(true);
  // Keeps the list usable when the window leaves little room: below this height the page itself
  // starts to scroll instead of squeezing the list further.
  scroll_.set_min_content_height(200);
  scroll_.set_can_focus(false);  // no Tab stop that shows no focus
  shell_.fillPageHeight();  // the list takes the page's remaining height and scrolls inside it
  list_.set_valign(Gtk::ALIGN_START);
  scroll_.add(list_);
  content_.pack_start(header_, Gtk::PACK_SHRINK);
  content_.pack_start(spinner_, Gtk::PACK_SHRINK);
  content_.pack_start(scroll_, Gtk::PACK_EXPAND_WIDGET);
  show_all();
  update(std::move(props));
}

// Works straight from its argument; the lasting state is shown_, the messages that rows_ was built
// from. The footer set up in the constructor offers neither back, primary nor cancel and is left
// as it is.
void InstallProgressScreen::update(Props props) {
  const ProgressTexts texts = progressTexts(props.isUpdate);
  header_.set(texts.title, texts.subtitle, InstallerHeader::TitleColor::navy);
  // Rows are by position: keep the common prefix, rebuild the rest.
  std::size_t keep = 0;
  while (keep < shown_.size() && keep < props.messages.size() && shown_[keep] == props.messages[keep]) ++keep;
  // Suppose A, B, C are shown and A, B, D, E arrive: keep is 2, the row for C is removed, and D
  // and E are appended. A shorter list only removes rows, and an empty one removes all of them.
  while (rows_.size() > keep) {
    list_.remove(*rows_.back());
    rows_.pop_back();
  }
  // In the usual case of messages added at the end, just the new rows are created and the earlier
  // ones stay untouched.
  for (std::size_t i = keep; i < props.messages.size(); ++i) {
    rows_.push_back(std::make_unique<LText>(props.messages[i]));
    list_.pack_start(*rows_.back(), Gtk::PACK_SHRINK);
    rows_.back()->show();
  }
  // Moved only now, since the loops above still read the messages. Row i must match shown_[i], or
  // the next comparison would keep a wrong row.
  shown_ = std::move(props.messages);
}

// ---- Result ------------------------------------------------------------------------------------------------

ResultScreen::ResultScreen(Props props)
    : SetupScreen(18, ShellConfig{std::nullopt, L10nKey::commonClose, false, false, {}, [this] { close(); }}) {
  // The close callback was handed to the base class before props_ was set. That is fine, as it
  // runs only on a later click.
  props_ = std::move(props);
  rebuild();
}

void ResultScreen::update(Props props) {
  props_ = std::move(props);
  rebuild();
}

void ResultScreen::rebuild() {
  // Looked up afresh on each rebuild; it decides whether the log can be chosen after a success and
  // which paths are listed after a failure.
  const bool logExists = macPathFileExists(InstallerContract::installerLogPath);
  if (body_) content_.remove(*body_);
  // Unlike the managed children, this check box has its own owner and would outlast the old body.
  // A failure result creates none, so the pointer stays empty there.
  viewLogs_.reset();
  body_ = std::make_unique<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 18);
  if (props_.succeeded) {
    const ResultSuccessTexts texts = resultSuccessTexts(props_.isUpdate);
    body_->pack_start(*Gtk::make_managed<InstallerHeader>(texts.title, texts.subtitle, InstallerHeader::TitleColor::green),
                      Gtk::PACK_SHRINK);
    body_->pack_start(*managedText(L10nKey::resultCloseHelp), Gtk::PACK_SHRINK);
    body_->pack_start(*managedText(L10nKey::resultViewLogsHelp), Gtk::PACK_SHRINK);
    viewLogs_ = std::make_unique<LCheckButton>(L10nKey::resultViewLogs);
    // The earlier choice is restored from viewLogsChosen_, which survives the rebuild although the
    // check box does not. The handler is connected afterwards, so restoring does not trigger it.
    viewLogs_->set_active(viewLogsChosen_);
    viewLogs_->set_sensitive(logExists);
    viewLogs_->signal_toggled().connect([this] { viewLogsChosen_ = viewLogs_->get_active(); });
    body_->pack_start(*viewLogs_, Gtk::PACK_SHRINK);
  } else {
    body_->pack_start(*Gtk::make_managed<InstallerHeader>(resultFailureTitle(props_.isUpdate), std::nullopt,
                                                          InstallerHeader::TitleColor::red),
                      Gtk::PACK_SHRINK);
    // In the page's own scroll area: a second one inside it gave two scroll bars and pushed the support
    // steps out of reach of the page's.
    const UserFacingMessage message = props_.message.value_or(UserFacingMessage(L10nKey::setupErrorUnexpected));
    // A failure that came without a message is shown with the general setupErrorUnexpected text,
    // so the page never lacks an explanation.
    body_->pack_start(*Gtk::make_managed<UserFacingMessageView>(message), Gtk::PACK_SHRINK);

    auto* notice = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 6);
    notice->set_margin_top(4);
    notice->pack_start(*managedText(L10nKey::supportDiagnosticsTitle, {"tavrin-label", "tavrin-navy"}), Gtk::PACK_SHRINK);
    notice->pack_start(*managedText(L10nKey::supportDiagnosticsFailureHelp), Gtk::PACK_SHRINK);
    for (const std::string& path : failureLogPaths(logExists)) notice->pack_start(*technicalLabel(path), Gtk::PACK_SHRINK);
    notice->pack_start(*managedText(L10nKey::supportCredentialsNotLogged, {"tavrin-secondary"}), Gtk::PACK_SHRINK);
    body_->pack_start(*notice, Gtk::PACK_SHRINK);

    auto* support = Gtk::make_managed<WidthLimitedBox>(Gtk::ORIENTATION_VERTICAL, 8, 650);
    // The 650 limit works on the width the box asks for. If it filled the page it would be given
    // the full width regardless, and its texts would wrap later.
    support->set_halign(Gtk::ALIGN_START);
    support->pack_start(*managedText(L10nKey::supportPackageTitle, {"tavrin-label", "tavrin-navy"}), Gtk::PACK_SHRINK);
    support->pack_start(*managedText(L10nKey::supportCreateZIP, {"tavrin-links"}), Gtk::PACK_SHRINK);
    // The command and the archive name are technical labels so that the user can select and copy
    // them with the mouse.
    support->pack_start(*technicalLabel(supportLogCommand()), Gtk::PACK_SHRINK);
    support->pack_start(*managedText(L10nKey::supportDefaultZIPLocation), Gtk::PACK_SHRINK);
    support->pack_start(*technicalLabel(kSupportArchiveName), Gtk::PACK_SHRINK);
    for (L10nKey key : {L10nKey::supportFallbackZIPLocation, L10nKey::supportZIPContents, L10nKey::supportReviewZIP}) {
      support->pack_start(*managedText(key), Gtk::PACK_SHRINK);
    }
    body_->pack_start(*support, Gtk::PACK_SHRINK);
  }
  content_.pack_start(*body_, Gtk::PACK_SHRINK);
  show_all();
}

// Handles the footer's Close button: optionally opens the installer log, then asks to quit in all
// cases, whether or not the log could be opened.
void ResultScreen::close() {
  // The file is checked again because it may have gone since the page was built, and because a
  // choice made earlier is remembered even if the check box has since been disabled.
  if (props_.succeeded && viewLogsChosen_ && macPathFileExists(InstallerContract::installerLogPath)) {
    try {
      // filename_to_uri() escapes special characters and throws a Glib::Error for a path that is
      // not absolute, which is why the conversion sits inside the try block.
      const std::string uri = Glib::filename_to_uri(tavrin::platform::systemPath(InstallerContract::installerLogPath));
      if (SetupViewActions::openURI()) SetupViewActions::openURI()(uri);
    } catch (const Glib::Error&) {
      // Opening the log is a courtesy; quitting goes ahead.
    }
  }
  // This only asks: the hook goes through the application's termination policy, so code here must
  // not assume that the process ends. With no hook set, the click does nothing more.
  if (SetupViewActions::requestTermination()) SetupViewActions::requestTermination()();
}

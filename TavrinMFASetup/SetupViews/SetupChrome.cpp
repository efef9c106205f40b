/*
 * Builds the frame shared by the setup screens: style sheet, localized labels, header,
 * illustration, notices, and a scrolling page above a footer. Constructing an LText installs one
 * screen-wide style provider, which is refilled in place when the theme name or the dark
 * preference changes. A ShellConfig passes through footerButtons to set the footer's labels,
 * visibility and sensitivity; pointer and keyboard then both end in a button's clicked signal,
 * which runs the config's callbacks. The last press and the held key are kept outside the footers,
 * so that input begun on one screen is not taken as input to the next. Opening links and quitting
 * go through the replaceable functions of SetupViewActions.
 */
#include "SetupChrome.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "TavrinMFASetup/Localization/L10n.h"
#include "tavrin/platform/Bundle.h"

namespace {

// Scales channels from 0..1 to 0..255 and rounds: 0.32 becomes 81.6, written as 82, so light navy
// at alpha 1 gives rgba(0,82,158,1). Opacity comes from the alpha argument alone; the colour's own
// fourth component is not read.
std::string css(const TavrinRGBA& c, double alpha) {
  char buf[96];
  std::snprintf(buf, sizeof buf, "rgba(%d,%d,%d,%.3g)", int(std::lround(c.red * 255)), int(std::lround(c.green * 255)),
                int(std::lround(c.blue * 255)), alpha);
  return buf;
}

// As in css(), opacity is the argument, not the colour's fourth component.
void setSource(const Cairo::RefPtr<Cairo::Context>& cr, const TavrinRGBA& c, double alpha = 1) {
  cr->set_source_rgba(c.red, c.green, c.blue, alpha);
}

// Only lays down the path; the caller fills, strokes or clips it. The four arcs run clockwise from
// the top right and cairo joins them with the straight sides. The new sub-path stops cairo from
// drawing a line from wherever the previous shape ended. Keep r within half the shorter side, or
// the arcs overlap.
void roundedRect(const Cairo::RefPtr<Cairo::Context>& cr, double x, double y, double w, double h, double r) {
  cr->begin_new_sub_path();
  cr->arc(x + w - r, y + r, r, -M_PI / 2, 0);
  cr->arc(x + w - r, y + h - r, r, 0, M_PI / 2);
  cr->arc(x + r, y + h - r, r, M_PI / 2, M_PI);
  cr->arc(x + r, y + r, r, M_PI, 3 * M_PI / 2);
  cr->close_path();
}

std::optional<std::string> resourcePNG(const std::string& name) {
  return tavrin::platform::Bundle::main().pathForResource(name, "png");
}

// Null until install() creates the provider, so the pointer doubles as the "already installed"
// flag.
Glib::RefPtr<Gtk::CssProvider>& provider() {
  static Glib::RefPtr<Gtk::CssProvider> p;
  return p;
}

// Replaces the contents of the provider already registered with the screen, so widgets restyle
// without being touched. The provider must exist before this runs.
void loadStyle() {
  try {
    provider()->load_from_data(TavrinStyle::styleSheet(TavrinStyle::isDarkAppearance()));
  } catch (const Glib::Error&) {
    // A style sheet we wrote ourselves; a failure only loses the styling.
  }
}

void addClass(Gtk::Widget& w, const char* cls) { w.get_style_context()->add_class(cls); }

}  // namespace

namespace TavrinStyle {

// The same in light and dark: it is a painted background under white text and shapes, not a text
// colour on the theme's page.
TavrinRGBA brandNavy() { return {0, 0.22, 0.46, 1}; }
TavrinRGBA navy(bool darkAppearance) {
  return darkAppearance ? TavrinRGBA{0.42, 0.70, 1.0, 1} : TavrinRGBA{0, 0.32, 0.62, 1};
}
TavrinRGBA green() { return {0, 0.74, 0.32, 1}; }
TavrinRGBA warning() { return {0.82, 0.42, 0, 1}; }
TavrinRGBA red(bool darkAppearance) {
  // #D70015 on the dark page reads at about 2.3:1; this one at 4.6:1.
  return darkAppearance ? TavrinRGBA{1.0, 0.45, 0.45, 1} : TavrinRGBA{0xd7 / 255.0, 0, 0x15 / 255.0, 1};
}

bool isDarkAppearance() {
  // From the colour the theme actually draws behind a window: a theme forced with GTK_THEME, or one whose
  // name says nothing about its variant, is read the same way as the preferred-dark setting.
  auto screen = Gdk::Screen::get_default();
  // Without a screen there is no theme to ask, and the answer is light.
  if (!screen) return false;
  // A style context for an imagined "window" node with the background class: the theme can be
  // asked before any real window exists.
  GtkWidgetPath* path = gtk_widget_path_new();
  gtk_widget_path_append_type(path, GTK_TYPE_WINDOW);
  gtk_widget_path_iter_set_object_name(path, -1, "window");
  gtk_widget_path_iter_add_class(path, -1, GTK_STYLE_CLASS_BACKGROUND);
  GtkStyleContext* context = gtk_style_context_new();
  gtk_style_context_set_path(context, path);
  gtk_style_context_set_screen(context, screen->gobj());
  GdkRGBA* background = nullptr;
  // The getter hands over an allocated copy of the colour, which is freed below along with the
  // context and the path.
  gtk_style_context_get(context, GTK_STATE_FLAG_NORMAL, GTK_STYLE_PROPERTY_BACKGROUND_COLOR, &background, nullptr);
  bool dark = false;
  // A fully transparent background says nothing about what is seen, so it counts as light.
  if (background && background->alpha > 0) {
    // Weighted brightness, with weights that add up to 1: a grey of 0.2 gives 0.2 and is dark, a
    // grey of 0.96 gives 0.96 and is light.
    const double luminance = 0.2126 * background->red + 0.7152 * background->green + 0.0722 * background->blue;
    dark = luminance < 0.5;
  }
  if (background) gdk_rgba_free(background);
  g_object_unref(context);
  gtk_widget_path_unref(path);
  return dark;
}

// The dark flag changes only navy and red. Green and the warning colour are the same in both, and
// the footer uses the theme's named colours, which follow the theme by themselves.
std::string styleSheet(bool dark) {
  const auto n = navy(dark);
  std::string s;
  s += ".tavrin-body { font-size: 14px; }\n";
  s += ".tavrin-title { font-size: 28px; font-weight: bold; }\n";
  s += ".tavrin-subtitle { font-size: 17px; }\n";
  s += ".tavrin-label { font-size: 14px; font-weight: 600; }\n";
  s += ".tavrin-technical { font-size: 12px; font-family: monospace; }\n";
  s += ".tavrin-navy { color: " + css(n, 1) + "; }\n";
  s += ".tavrin-links link, .tavrin-navy link { color: " + css(n, 1) + "; }\n";
  s += ".tavrin-green { color: " + css(green(), 1) + "; }\n";
  s += ".tavrin-red { color: " + css(red(dark), 1) + "; }\n";
  s += ".tavrin-secondary { opacity: 0.65; }\n";
  s += ".tavrin-warning-icon { color: " + css(warning(), 1) + "; }\n";
  s += ".tavrin-footer { border-top: 1px solid alpha(@theme_fg_color, 0.12); background-color: "
       "alpha(@theme_bg_color, 0.85); }\n";
  s += ".tavrin-warning-box { background-color: " + css(warning(), 0.08) + "; border-radius: 6px; }\n";
  s += ".tavrin-lock-box { background-color: " + css(n, 0.06) + "; border-radius: 6px; }\n";
  s += ".tavrin-lock-box image { color: " + css(n, 1) + "; }\n";
  // Strips the theme's button look, so the wordmark and the install mode rows show only their
  // content while staying focusable and clickable.
  s += ".tavrin-plain-button { padding: 0; border: none; background: none; box-shadow: none; }\n";
  // The theme's focus ring is a faint dashed line inside the control, lost on the wordmark and on a
  // coloured button: a solid navy ring just outside every control instead, drawn once the keyboard is used.
  s += "button:focus, checkbutton:focus, radiobutton:focus { outline-color: " + css(n, 1) +
       "; outline-style: solid; outline-width: 2px; outline-offset: 1px; -gtk-outline-radius: 6px; }\n";
  s += ".tavrin-footer button.tavrin-footer-button { min-width: 56px; }\n";
  return s;
}

// Called from each LText constructor, so repeated calls must cost nothing: all but the first
// return at once. GTK has to be initialised by then.
void install() {
  if (provider()) return;
  // Set before loadStyle(), which dereferences it.
  provider() = Gtk::CssProvider::create();
  loadStyle();
  auto screen = Gdk::Screen::get_default();
  if (screen) {
    Gtk::StyleContext::add_provider_for_screen(screen, provider(), GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  }
  // These connections are left in place for the life of the process. That holds because loadStyle
  // is a free function and the provider is static, so no object behind them can go away.
  if (auto settings = Gtk::Settings::get_default()) {
    settings->property_gtk_application_prefer_dark_theme().signal_changed().connect(&loadStyle);
    settings->property_gtk_theme_name().signal_changed().connect(&loadStyle);
  }
}

}  // namespace TavrinStyle

// Returns a reference to the stored function, so assigning to it replaces how links open across
// the setup screens. It may be set to an empty function; callers test it before the call.
std::function<void(const std::string&)>& SetupViewActions::openURI() {
  static std::function<void(const std::string&)> open = [](const std::string& uri) {
    GError* error = nullptr;
    // A link that cannot be opened is ignored; the error is only freed.
    if (!gtk_show_uri_on_window(nullptr, uri.c_str(), GDK_CURRENT_TIME, &error)) g_clear_error(&error);
  };
  return open;
}

// Replaceable like openURI(). The default quits the running GApplication, or else a plain GTK main
// loop. The level is tested first because gtk_main_quit() is only valid while a loop runs.
std::function<void()>& SetupViewActions::requestTermination() {
  static std::function<void()> quit = [] {
    if (GApplication* app = g_application_get_default()) {
      g_application_quit(app);
    } else if (gtk_main_level() > 0) {
      gtk_main_quit();
    }
  };
  return quit;
}

// ---- LText ------------------------------------------------------------------------------------------------

LText::LText(LocalizedMessage message) : message_(std::move(message)) {
  TavrinStyle::install();  // every styled view holds at least one text
  set_line_wrap(true);
  // Breaks inside a word when it has to, so a long address or path cannot force the page wider.
  set_line_wrap_mode(Pango::WRAP_WORD_CHAR);
  set_xalign(0);
  set_halign(Gtk::ALIGN_START);
  set_track_visited_links(false);
  // Connected ahead of the label's default handler. Returning true ends the signal there, so the
  // link goes through openURI() and GTK does not open it a second time, even when openURI() is
  // empty.
  signal_activate_link().connect(
      [](const Glib::ustring& uri) {
        if (SetupViewActions::openURI()) SetupViewActions::openURI()(uri);
        return true;
      },
      false);
  render();
}

// An equal message is skipped without fetching its text again. To refresh a label whose message is
// unchanged, call render().
void LText::setMessage(LocalizedMessage message) {
  if (message == message_) return;
  message_ = std::move(message);
  render();
}

// Fetches the content anew on each call. Markdown that cannot be converted to Pango markup falls
// through and is shown as its plain source text.
void LText::render() {
  const LocalizedContent content = L10n::content(message_);
  if (content.format == LocalizationTextFormat::markdown) {
    if (auto markup = inlineMarkdownToPangoMarkup(content.text)) {
      set_markup(*markup);
      return;
    }
  }
  // The label may have held markup before; from here on characters such as & and < are shown
  // literally.
  set_use_markup(false);
  set_text(content.text);
}

// Walks the widget tree depth first and renders each LText it meets. Visibility is not looked at,
// so hidden subtitles and buttons are refreshed too and are current when they appear.
void renderAllTexts(Gtk::Widget& root) {
  if (auto* text = dynamic_cast<LText*>(&root)) text->render();
  if (auto* container = dynamic_cast<Gtk::Container*>(&root)) {
    for (Gtk::Widget* child : container->get_children()) renderAllTexts(*child);
  }
}

// ---- UserFacingMessageView ----------------------------------------------------------------------------------

UserFacingMessageView::UserFacingMessageView(const UserFacingMessage& message)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL, 6), summary_(message.summary) {
  pack_start(summary_, Gtk::PACK_SHRINK);
  // The details label exists only when the message carries details, so without them the box holds
  // the summary alone.
  if (message.technicalDetails) {
    details_.emplace(*message.technicalDetails);
    // Lets the user copy the details, for instance into a support request.
    details_->set_selectable(true);
    details_->set_can_focus(false);  // keeps the initial focus from selecting the whole text
    details_->set_line_wrap(true);
    details_->set_line_wrap_mode(Pango::WRAP_WORD_CHAR);
    details_->set_xalign(0);
    addClass(*details_, "tavrin-technical");
    pack_start(*details_, Gtk::PACK_SHRINK);
  }
}

// ---- InstallerHeader ----------------------------------------------------------------------------------------

InstallerHeader::InstallerHeader(L10nKey title, std::optional<L10nKey> subtitle, TitleColor color)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL, 6), title_(title), subtitle_(subtitle.value_or(title)), color_(color) {
  // The subtitle label needs some message even when there is none, so the title stands in for it
  // until set() below hides the label.
  addClass(title_, "tavrin-title");
  addClass(subtitle_, "tavrin-subtitle");
  pack_start(title_, Gtk::PACK_SHRINK);
  pack_start(subtitle_, Gtk::PACK_SHRINK);
  set(title, subtitle, color);
}

// Can be called again to reuse the header for another state. The class is picked by the numeric
// value of TitleColor, so the array must keep the order of that enum: value 1 picks tavrin-green.
void InstallerHeader::set(L10nKey title, std::optional<L10nKey> subtitle, TitleColor color) {
  static constexpr const char* kClasses[] = {"tavrin-navy", "tavrin-green", "tavrin-red"};
  auto ctx = title_.get_style_context();
  // Removes the previous colour first; two colour classes at once would leave the result to the
  // order of rules in the style sheet.
  for (const char* c : kClasses) ctx->remove_class(c);
  ctx->add_class(kClasses[static_cast<int>(color)]);
  color_ = color;
  title_.setMessage(title);
  if (subtitle) subtitle_.setMessage(*subtitle);
  // Hiding is not enough by itself: a later show_all() on a parent would bring the subtitle back
  // with its old text, so it opts out of that as well.
  subtitle_.set_visible(subtitle.has_value());
  subtitle_.set_no_show_all(!subtitle.has_value());
}

// ---- Help button and wordmark -------------------------------------------------------------------------------

TavrinHelpButton::TavrinHelpButton() {
  // The round help button with a question mark, drawn by the theme's circular button style.
  auto* mark = Gtk::make_managed<Gtk::Label>();
  mark->set_markup("<b>?</b>");
  mark->show();
  add(*mark);
  addClass(*this, "circular");
  // Taking the focus does not make this button the window's default, which stays with the footer's
  // primary.
  set_receives_default(false);
  const std::string tip = L10n::text(L10nKey::accessibilityOpenDocumentation);
  set_tooltip_text(tip);
  // The visible label is only a question mark, so assistive technology is given the full wording.
  get_accessible()->set_name(tip);
  signal_clicked().connect([] {
    if (SetupViewActions::openURI()) SetupViewActions::openURI()(kTavrinDocumentationURL);
  });
}

TavrinWordmark::TavrinWordmark() {
  set_relief(Gtk::RELIEF_NONE);
  set_receives_default(false);
  addClass(*this, "tavrin-plain-button");
  const std::string tip = L10n::text(L10nKey::accessibilityOpenHomepage);
  set_tooltip_text(tip);
  get_accessible()->set_name(tip);
  // Takes the first candidate that both exists and loads; one that fails to load passes on to the
  // next name. The appearance is read once here, so a later theme change does not swap the
  // artwork.
  for (const auto& name : wordmarkLogoCandidates(TavrinStyle::isDarkAppearance())) {
    if (auto path = resourcePNG(name)) {
      try {
        // Fits the image within 72 by 31 and keeps its proportions: a 200 by 50 picture becomes 72
        // by 18.
        auto pix = Gdk::Pixbuf::create_from_file(*path, 72, 31, true);
        logo_.emplace(pix);
        break;
      } catch (const Glib::Error&) {
        // Unreadable artwork counts as absent.
      }
    }
  }
  if (logo_) {
    logo_->set_size_request(72, 31);
    add(*logo_);
  } else {
    // No artwork was usable: the badge is painted in the same 72 by 31 space, so the footer's
    // layout does not change.
    badge_.set_size_request(72, 31);
    badge_.signal_draw().connect(sigc::mem_fun(*this, &TavrinWordmark::drawBadge));
    add(badge_);
  }
  signal_clicked().connect([] {
    if (SetupViewActions::openURI()) SetupViewActions::openURI()(kTavrinHomepageURL);
  });
}

// The clip to the rounded shape cuts the corners of both the navy ground and the green stripe;
// save and restore keep it from outlasting this handler. Sizes follow the allocated height: at 31
// the stripe is 6 * 31 / 47, about 4 high, and the font is 31 * 0.55, about 17.
bool TavrinWordmark::drawBadge(const Cairo::RefPtr<Cairo::Context>& cr) {
  const double w = badge_.get_allocated_width(), h = badge_.get_allocated_height();
  cr->save();
  roundedRect(cr, 0, 0, w, h, 7);
  cr->clip();
  setSource(cr, TavrinStyle::brandNavy());
  cr->paint();
  setSource(cr, TavrinStyle::green());
  cr->rectangle(0, h - 6 * h / 47, w, 6 * h / 47);
  cr->fill();
  auto layout = badge_.create_pango_layout("Tavrin");
  Pango::FontDescription font("Sans Bold");
  // Absolute sizes are given in Pango units, hence the factor; the cap of 26 applies once the
  // badge is taller than about 47.
  font.set_absolute_size(std::min(26.0, h * 0.55) * PANGO_SCALE);
  layout->set_font_description(font);
  int tw = 0, th = 0;
  layout->get_pixel_size(tw, th);
  cr->set_source_rgb(1, 1, 1);
  // Centres the text in the area above the stripe, not in the whole badge.
  cr->move_to((w - tw) / 2, (h - 6 * h / 47 - th) / 2);
  layout->show_in_cairo_context(cr);
  cr->restore();
  return true;
}

// ---- Illustration -------------------------------------------------------------------------------------------

TavrinInstallerIllustration::TavrinInstallerIllustration() {
  // A null banner_ is what makes on_draw() paint the built-in picture, both when the file is
  // missing and when it cannot be read.
  if (auto path = resourcePNG("Tavrin-banner")) {
    try {
      banner_ = Gdk::Pixbuf::create_from_file(*path);
    } catch (const Glib::Error&) {
      banner_.reset();
    }
  }
  get_accessible()->set_name(L10n::text(L10nKey::accessibilityInstallerIllustration));
}

namespace {
constexpr int kDrawnIllustrationHeight = 240;  // the drawn picture's 204 with some margin
}

// The size requests below read these two fields, so a new layout has to be asked for.
void TavrinInstallerIllustration::setFrame(int width, int height) {
  frameWidth_ = width;
  frameHeight_ = height;
  queue_resize();
}

// Minimum and natural are equal, so the width request does not give way when space is short.
void TavrinInstallerIllustration::get_preferred_width_vfunc(int& minimum, int& natural) const {
  minimum = natural = frameWidth_;
}

// A tall frame may be squeezed down to the drawn picture's height, but not below: 400 asks for 400
// and accepts 240, while 200 asks for exactly 200.
void TavrinInstallerIllustration::get_preferred_height_vfunc(int& minimum, int& natural) const {
  natural = frameHeight_;
  minimum = std::min(frameHeight_, kDrawnIllustrationHeight);
}

// Given more height than the frame, the picture stays at the top: a frame of 300 in an allocation
// of 500 paints the upper 300. A frame height of 0 uses the whole allocation.
bool TavrinInstallerIllustration::on_draw(const Cairo::RefPtr<Cairo::Context>& cr) {
  const double w = get_allocated_width();
  const double h = frameHeight_ > 0 ? std::min<double>(frameHeight_, get_allocated_height()) : get_allocated_height();
  roundedRect(cr, 0, 0, w, h, 8);
  cr->clip();
  if (banner_) {
    // Scaled to fill, centred; the clip cuts the overflow.
    const double scale = std::max(w / banner_->get_width(), h / banner_->get_height());
    // The shift comes before scale() and so is in widget units. An 800 by 400 banner in 400 by 300
    // gets scale 0.75, becomes 600 by 300, and moves left by 100 to lose the same amount on each
    // side.
    cr->translate((w - banner_->get_width() * scale) / 2, (h - banner_->get_height() * scale) / 2);
    cr->scale(scale, scale);
    Gdk::Cairo::set_source_pixbuf(cr, banner_, 0, 0);
    cr->paint();
    return true;
  }
  setSource(cr, TavrinStyle::brandNavy());
  cr->paint();
  // Laptop (92 high), then a 22 gap, then the person badge and the card side by side (112 high).
  const double total = 70 + 22 + 112;
  // At a height of 240 the 204 high group starts at 18. In less than 204 the value turns negative
  // and the clip trims top and bottom equally.
  const double top = (h - total) / 2, cx = w / 2;
  cr->set_source_rgba(1, 1, 1, 0.74);
  cr->set_line_width(5);
  // The 5 wide stroke reaches 2.5 beyond this outline, to 64.5 below top, so it meets the base
  // that starts at 64.
  roundedRect(cr, cx - 52, top, 104, 62, 6);
  cr->stroke();
  roundedRect(cr, cx - 66, top + 64, 132, 7, 3);
  cr->fill();
  const double rowTop = top + 70 + 22;
  const double rowWidth = 54 + 18 + 72;
  // The row is 144 wide: with w at 400 the badge starts at 128 and the card at 200.
  const double left = cx - rowWidth / 2;
  setSource(cr, TavrinStyle::green());
  cr->arc(left + 27, rowTop + 56, 27, 0, 2 * M_PI);
  cr->fill();
  cr->set_source_rgb(1, 1, 1);
  cr->arc(left + 27, rowTop + 49, 6, 0, 2 * M_PI);
  cr->fill();
  // Angles grow clockwise on screen, so this is the upper half of the circle; the fill closes it
  // with a flat lower edge, giving the shoulders under the head.
  cr->arc(left + 27, rowTop + 67, 11, M_PI, 2 * M_PI);
  cr->fill();
  const double cardX = left + 54 + 18;
  cr->set_source_rgba(1, 1, 1, 0.86);
  roundedRect(cr, cardX, rowTop, 72, 112, 18);
  cr->fill();
  // Keeps 14 free below the tiles, which puts them 72 below the card's top.
  const double tileY = rowTop + 112 - 14 - 26;
  // Two tiles of 26 with a gap of 8 take 60 of the card's 72, leaving 6 on each side. The second
  // tile starts 34 after the first.
  const double tileX = cardX + (72 - (26 * 2 + 8)) / 2;
  cr->set_source_rgb(0.92, 0.2, 0.2);
  roundedRect(cr, tileX, tileY, 26, 26, 5);
  cr->fill();
  setSource(cr, TavrinStyle::green());
  roundedRect(cr, tileX + 34, tileY, 26, 26, 5);
  cr->fill();
  cr->set_source_rgb(1, 1, 1);
  cr->set_line_width(2.5);
  // The cross and the tick are separate sub-paths of one path, drawn together by the single stroke
  // at the end.
  cr->move_to(tileX + 8, tileY + 8);
  cr->line_to(tileX + 18, tileY + 18);
  cr->move_to(tileX + 18, tileY + 8);
  cr->line_to(tileX + 8, tileY + 18);
  cr->move_to(tileX + 34 + 7, tileY + 13);
  cr->line_to(tileX + 34 + 11, tileY + 18);
  cr->line_to(tileX + 34 + 19, tileY + 8);
  cr->stroke();
  return true;
}

// ---- Footer and shell ---------------------------------------------------------------------------------------

namespace {
// Starts at 1 because 0 means "no footer" in the two records below. A number is compared rather
// than an address, since a new footer may be created where a destroyed one was.
std::uint64_t nextFooterId = 1;

// The last press on a footer's button, across screens.
struct FooterPress {
  std::uint64_t footer = 0;
  guint32 time = 0;
  double x = 0, y = 0;
};
FooterPress lastFooterPress;

// The key held down since its press, and the footer it was pressed over: the key's repeats belong there.
struct HeldKey {
  std::uint64_t footer = 0;
  // The physical key, not its symbol: the symbol can change while the key stays down, for example
  // when Shift is pressed.
  guint16 keycode = 0;
};
HeldKey heldKey;
}  // namespace

InstallerFooter::InstallerFooter(ShellConfig config)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL, 0),
      id_(nextFooterId++),
      cancelLabel_(L10nKey::commonCancel),
      backLabel_(L10nKey::commonGoBack),
      primaryLabel_(L10nKey::commonContinue) {
  addClass(*this, "tavrin-footer");
  row_.set_margin_start(24);
  row_.set_margin_end(24);
  row_.set_margin_top(12);
  row_.set_margin_bottom(12);
  pack_start(row_, Gtk::PACK_SHRINK);
  row_.pack_start(wordmark_, Gtk::PACK_SHRINK);
  help_.set_valign(Gtk::ALIGN_CENTER);
  row_.pack_start(help_, Gtk::PACK_SHRINK);
  row_.pack_end(group_, Gtk::PACK_SHRINK);
  group_.set_valign(Gtk::ALIGN_CENTER);
  // The buttons opt out of show_all(), so their labels are shown here.
  for (auto* label : {&cancelLabel_, &backLabel_, &primaryLabel_}) {
    label->set_halign(Gtk::ALIGN_CENTER);
    label->show();
  }
  cancel_.add(cancelLabel_);
  back_.add(backLabel_);
  // Left to update() alone, so a show_all() on the window does not reveal a spinner that is not
  // busy.
  primarySpinner_.set_no_show_all(true);
  primaryContent_.set_halign(Gtk::ALIGN_CENTER);
  primaryContent_.pack_start(primarySpinner_, Gtk::PACK_SHRINK);
  primaryContent_.pack_start(primaryLabel_, Gtk::PACK_SHRINK);
  primaryContent_.show();
  primary_.add(primaryContent_);
  // update() decides which buttons are visible; opting out of show_all() keeps the hidden ones
  // hidden when the window is shown.
  for (auto* b : {&cancel_, &back_, &primary_}) {
    addClass(*b, "tavrin-footer-button");
    b->set_no_show_all(true);
    b->set_size_request(56, -1);
    // Return belongs to the primary, whichever button has the focus.
    b->set_receives_default(false);
  }
  addClass(primary_, "suggested-action");
  // grab_default() in updateDefaultWidget() requires this.
  primary_.set_can_default(true);
  // The second press of a double click that moved to the next screen is not a click on that screen,
  // whichever of its buttons is under the pointer.
  for (Gtk::Button* b : std::initializer_list<Gtk::Button*>{&wordmark_, &help_, &cancel_, &back_, &primary_}) {
    // Connected ahead of the button's own handler, so returning true keeps the press from ever
    // starting a click.
    b->signal_button_press_event().connect(
        [this](GdkEventButton* event) { return pressContinuesAClickOnAnotherScreen(event); }, false);
  }
  group_.pack_start(cancel_, Gtk::PACK_SHRINK);
  group_.pack_start(inner_, Gtk::PACK_SHRINK);
  inner_.pack_start(back_, Gtk::PACK_SHRINK);
  inner_.pack_start(primary_, Gtk::PACK_SHRINK);
  cancel_.signal_clicked().connect([] {
    if (SetupViewActions::requestTermination()) SetupViewActions::requestTermination()();
  });
  back_.signal_clicked().connect([this] {
    // Runs a copy of the callback: it may lead to update(), which replaces config_ and would
    // otherwise destroy the function while it is executing. The primary does the same.
    if (auto f = config_.onBack) f();
  });
  primary_.signal_clicked().connect([this] {
    if (auto f = config_.onPrimary) f();
  });
  // Fires when the footer enters or leaves a window, directly or with a parent; the key handlers
  // sit on the window, so they have to move along.
  signal_hierarchy_changed().connect([this](Gtk::Widget*) { attachToToplevel(); });
  update(std::move(config));
}

// The window outlives the screens: its key handler must not reach a footer that is gone.
InstallerFooter::~InstallerFooter() {
  keyConnection_.disconnect();
  returnConnection_.disconnect();
  repeatConnection_.disconnect();
  releaseConnection_.disconnect();
  focusConnection_.disconnect();
}

// Returns true when this key's press was recorded by another footer and must be dropped. If footer
// 1 records a key and the screen changes, the repeats reach footer 2, find owner 1 and are dropped
// until the release clears the record. Any other press makes this footer the owner; only one key
// is remembered at a time.
bool InstallerFooter::keyRepeatsFromAnotherScreen(const GdkEventKey* event) {
  if (heldKey.keycode == event->hardware_keycode && heldKey.footer != 0) return heldKey.footer != id_;
  heldKey = HeldKey{id_, event->hardware_keycode};
  return false;
}

// Returns true to swallow the press. With 400 ms and a distance of 5, a press on footer 1 at time
// 1000 followed by one on footer 2 at 1250, 2 pixels away, is swallowed; at 1500 it would count as
// a new click. Times are unsigned 32-bit values, so the difference stays right when the clock
// wraps. Positions are relative to the screen, because the two buttons belong to different
// widgets.
bool InstallerFooter::pressContinuesAClickOnAnotherScreen(const GdkEventButton* event) {
  int doubleClickTime = 400, doubleClickDistance = 5;
  if (auto settings = get_settings()) {
    doubleClickTime = settings->property_gtk_double_click_time().get_value();
    doubleClickDistance = settings->property_gtk_double_click_distance().get_value();
  }
  const FooterPress& last = lastFooterPress;
  // The toolkit's own double and triple presses count whatever the times say.
  const bool burst = event->type == GDK_2BUTTON_PRESS || event->type == GDK_3BUTTON_PRESS ||
                     (event->time - last.time <= guint32(std::max(0, doubleClickTime)) &&
                      std::abs(event->x_root - last.x) <= doubleClickDistance &&
                      std::abs(event->y_root - last.y) <= doubleClickDistance);
  // Double clicks within one footer pass, as do presses made before any footer recorded one.
  const bool continues = last.footer != 0 && last.footer != id_ && burst;
  // Only the time moves on; the footer and the position stay those of the first press. Presses at
  // 1000, 1250 and 1500 therefore form one burst, as 1500 is measured from 1250.
  if (continues) {
    // Still the other screen's click: a third press of the same burst is swallowed too.
    lastFooterPress.time = event->time;
    return true;
  }
  // The toolkit's double and triple events come on top of an ordinary press, which has already
  // been recorded.
  if (event->type == GDK_BUTTON_PRESS) lastFooterPress = FooterPress{id_, event->time, event->x_root, event->y_root};
  return false;
}

// Puts a whole new config in force and may be called repeatedly. footerButtons makes the
// decisions, from the titles, the flags and whether each callback is set; the rest only applies
// its answer. A hidden button keeps its last label.
void InstallerFooter::update(ShellConfig config) {
  config_ = std::move(config);
  buttons_ = footerButtons(config_.backTitle, config_.primaryTitle, config_.primaryDisabled, config_.showsCancel,
                           bool(config_.onBack), bool(config_.onPrimary));
  cancel_.set_visible(buttons_.cancel);
  back_.set_visible(buttons_.back.has_value());
  if (buttons_.back) backLabel_.setMessage(*buttons_.back);
  primary_.set_visible(buttons_.primary.has_value());
  if (buttons_.primary) primaryLabel_.setMessage(*buttons_.primary);
  primary_.set_sensitive(buttons_.primaryEnabled);
  // A busy config without a primary button must not leave a spinner running, so both conditions
  // are needed.
  primarySpinner_.set_visible(config_.primaryBusy && buttons_.primary.has_value());
  if (primarySpinner_.get_visible()) {
    primarySpinner_.start();
  } else {
    primarySpinner_.stop();
  }
  // Comes last because it relies on the new buttons_ and on the primary's visibility and
  // sensitivity.
  updateDefaultWidget();
}

// The window's default widget is the primary while it is shown and enabled.
void InstallerFooter::updateDefaultWidget() {
  auto* window = dynamic_cast<Gtk::Window*>(get_toplevel());
  // Outside a window get_toplevel() returns the topmost ancestor, or the footer itself. That is
  // the case during construction, when there is no default to set yet.
  if (!window || !window->get_is_toplevel()) return;
  if (buttons_.primary && buttons_.primaryEnabled) {
    primary_.grab_default();
  } else if (window->get_default_widget() == &primary_) {
    // Clears the default only when it is the primary, leaving one that other content has set.
    window->unset_default();
  }
}

// Goes through clicked(), so a key runs the same handlers as the pointer. False means the key was
// not used, for example Escape while Cancel is hidden.
bool InstallerFooter::handleKey(guint keyval) {
  if (keyval == GDK_KEY_Escape && buttons_.cancel) {
    cancel_.clicked();
    return true;
  }
  if ((keyval == GDK_KEY_Return || keyval == GDK_KEY_KP_Enter || keyval == GDK_KEY_ISO_Enter) && buttons_.primary &&
      buttons_.primaryEnabled) {
    primary_.clicked();
    return true;
  }
  return false;
}

// Drops the old handlers first, so that a window the footer has left stops calling it and a
// repeated change does not connect twice. Order matters: the repeat filter is connected before the
// Return handler, and its true result ends the event before Return could click the primary. The
// handlers check that the footer is mapped, because a footer that is not on screen must neither
// act nor claim a key.
void InstallerFooter::attachToToplevel() {
  keyConnection_.disconnect();
  returnConnection_.disconnect();
  repeatConnection_.disconnect();
  releaseConnection_.disconnect();
  focusConnection_.disconnect();
  auto* window = dynamic_cast<Gtk::Window*>(get_toplevel());
  if (!window) return;
  // A key held down repeats its press: once the screen has changed under it, the repeats are dropped
  // before any control of the new screen (or the footer's keys below) sees them.
  repeatConnection_ = window->signal_key_press_event().connect(
      [this](GdkEventKey* event) { return is_visible() && get_mapped() && keyRepeatsFromAnotherScreen(event); },
      false);
  releaseConnection_ = window->signal_key_release_event().connect(
      [](GdkEventKey* event) {
        // The record is shared, so the new screen's footer can clear a key pressed on one that no
        // longer exists. Releasing a different key leaves it alone.
        if (heldKey.keycode == event->hardware_keycode) heldKey = HeldKey{};
        return false;
      },
      false);
  // A release that went to an alert is never seen here.
  focusConnection_ = window->signal_focus_out_event().connect(
      [](GdkEventFocus*) {
        // The next press after the focus returns is then treated as a fresh one.
        heldKey = HeldKey{};
        return false;
      },
      false);
  // Escape after the focused widget had its chance.
  keyConnection_ = window->signal_key_press_event().connect(
      [this](GdkEventKey* event) {
        return event->keyval == GDK_KEY_Escape && is_visible() && get_mapped() && handleKey(event->keyval);
      },
      true);
  // Return before the window's own bindings, which would activate a focused button or link instead of the
  // primary. A text field keeps its Return (the form submits from it); so would a multi-line text.
  returnConnection_ = window->signal_key_press_event().connect(
      [this, window](GdkEventKey* event) {
        if (event->keyval != GDK_KEY_Return && event->keyval != GDK_KEY_KP_Enter && event->keyval != GDK_KEY_ISO_Enter)
          return false;
        // Combinations with Control, Alt or Super are left to the window and its widgets.
        if (event->state & (GDK_CONTROL_MASK | GDK_MOD1_MASK | GDK_SUPER_MASK)) return false;
        if (!is_visible() || !get_mapped()) return false;
        Gtk::Widget* focus = window->get_focus();
        // Returning false lets the event go on to the field that has the focus.
        if (focus && (GTK_IS_EDITABLE(focus->gobj()) || GTK_IS_TEXT_VIEW(focus->gobj()))) return false;
        // Without an enabled primary, Return does nothing (it never falls through to a focused button).
        if (buttons_.primary && buttons_.primaryEnabled) primary_.clicked();
        return true;
      },
      false);
  // The primary has to become the default of the window it has just joined.
  updateDefaultWidget();
}

// The content is held by reference and used again by fillPageHeight(), so it must live as long as
// the shell is in use.
InstallerShell::InstallerShell(Gtk::Widget& content, ShellConfig config)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL, 0), content_(content), footer_(std::move(config)) {
  addClass(*this, "tavrin-body");
  // With no horizontal scrolling the page's minimum width becomes the shell's; only the height
  // scrolls.
  scroll_.set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_AUTOMATIC);
  scroll_.set_overlay_scrolling(false);
  scroll_.set_vexpand(true);
  // The page is no stop of its own for Tab (it showed no focus); its keys still scroll it from any control.
  scroll_.set_can_focus(false);
  padded_.set_margin_start(32);
  padded_.set_margin_end(32);
  padded_.set_margin_top(32);
  padded_.set_margin_bottom(24);
  content.set_halign(Gtk::ALIGN_FILL);
  // Content shorter than the page stays at the top instead of being stretched; fillPageHeight()
  // changes that.
  content.set_valign(Gtk::ALIGN_START);
  padded_.pack_start(content, Gtk::PACK_SHRINK);
  scroll_.add(padded_);
  pack_start(scroll_, Gtk::PACK_EXPAND_WIDGET);
  pack_end(footer_, Gtk::PACK_SHRINK);
}

void InstallerShell::fillPageHeight() {
  // The viewport gives its child the page height whenever the child's minimum is smaller.
  content_.set_valign(Gtk::ALIGN_FILL);
  // The constructor packed the content without expansion, so filling the alignment alone would
  // gain no height. The packing is changed in place, without removing the widget.
  gtk_box_set_child_packing(padded_.gobj(), content_.gobj(), TRUE, TRUE, 0, GTK_PACK_START);
}

// Scrolls just far enough to bring the widget into view, and not at all if it is visible already.
// A widget 500 down in the box with a top margin of 32 and a height of 40 spans 532 to 572; a page
// 400 high standing at 0 moves to 172.
void InstallerShell::scrollToShow(Gtk::Widget& widget) {
  int x = 0, y = 0;
  // Fails when the two widgets share no window or are not realized yet; the page then stays where
  // it is.
  if (!widget.translate_coordinates(padded_, 0, 0, x, y)) return;
  y += padded_.get_allocation().get_y();  // the page's margin, inside the scrolled area
  scroll_.get_vadjustment()->clamp_page(y, y + widget.get_allocated_height());
}

// Caps the natural width without going below the minimum, as GTK requires. With a limit of 480, a
// natural width of 900 becomes 480, but a minimum of 520 gives 520.
void WidthLimitedBox::get_preferred_width_vfunc(int& minimum, int& natural) const {
  Gtk::Box::get_preferred_width_vfunc(minimum, natural);
  natural = std::max(minimum, std::min(natural, maxWidth_));
}

// ---- Field block, rows, notices -----------------------------------------------------------------------------

FieldBlock::FieldBlock(L10nKey label, Gtk::Widget& field) : Gtk::Box(Gtk::ORIENTATION_VERTICAL, 7), label_(label) {
  addClass(label_, "tavrin-label");
  pack_start(label_, Gtk::PACK_SHRINK);
  pack_start(field, Gtk::PACK_SHRINK);
}

// A click only runs the action and does not move the mark; the owner does that through
// setSelected() on the rows concerned.
InstallModeRow::InstallModeRow(L10nKey title, std::function<void()> action) : title_(title) {
  set_relief(Gtk::RELIEF_NONE);
  set_receives_default(false);
  addClass(*this, "tavrin-plain-button");
  mark_.set_size_request(18, 18);
  mark_.set_valign(Gtk::ALIGN_CENTER);
  mark_.signal_draw().connect(sigc::mem_fun(*this, &InstallModeRow::drawMark));
  row_.pack_start(mark_, Gtk::PACK_SHRINK);
  row_.pack_start(title_, Gtk::PACK_SHRINK);
  add(row_);
  signal_clicked().connect([action = std::move(action)] {
    if (action) action();
  });
}

void InstallModeRow::setSelected(bool selected) {
  if (selected_ == selected) return;
  selected_ = selected;
  mark_.queue_draw();
}

// Reads its colours at each draw, so a repaint after a theme change picks up the new ones.
bool InstallModeRow::drawMark(const Cairo::RefPtr<Cairo::Context>& cr) {
  const double cx = mark_.get_allocated_width() / 2.0, cy = mark_.get_allocated_height() / 2.0;
  if (selected_) {
    setSource(cr, TavrinStyle::navy(TavrinStyle::isDarkAppearance()));
  } else {
    const Gdk::RGBA fg = get_style_context()->get_color(Gtk::STATE_FLAG_NORMAL);
    cr->set_source_rgba(fg.get_red(), fg.get_green(), fg.get_blue(), 0.5);
  }
  cr->set_line_width(1.5);
  // A stroke of 1.5 reaches 0.75 to either side, so a radius of 8.25 puts the outer edge at 9,
  // exactly filling the 18 wide mark without being cut.
  cr->arc(cx, cy, 9 - 0.75, 0, 2 * M_PI);
  cr->stroke();
  if (selected_) {
    cr->arc(cx, cy, 4.5, 0, 2 * M_PI);
    cr->fill();
  }
  return true;
}

NoticeBox::NoticeBox(Kind kind, L10nKey text, bool secondaryText)
    : Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 10), text_(text) {
  addClass(*this, kind == Kind::updateLock ? "tavrin-lock-box" : "tavrin-warning-box");
  icon_.set_from_icon_name(kind == Kind::updateLock ? "changes-prevent-symbolic" : "dialog-warning-symbolic",
                           Gtk::ICON_SIZE_BUTTON);
  // The lock icon needs no class of its own: the style sheet colours an image inside the lock box.
  if (kind == Kind::warning) addClass(icon_, "tavrin-warning-icon");
  icon_.set_valign(Gtk::ALIGN_START);
  icon_.set_margin_top(12);  // the box's 10 plus the icon's own 2
  if (secondaryText) addClass(text_, "tavrin-secondary");
  icon_.set_margin_start(10);
  text_.set_margin_top(10);
  text_.set_margin_bottom(10);
  text_.set_margin_end(10);
  pack_start(icon_, Gtk::PACK_SHRINK);
  // The text takes the remaining width and wraps within it, while the icon keeps its size.
  pack_start(text_, Gtk::PACK_EXPAND_WIDGET);
  set_halign(Gtk::ALIGN_FILL);
}

ManagedSettingNotice::ManagedSettingNotice() : Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 6), text_(L10nKey::managedSettingNotice) {
  icon_.set_from_icon_name("changes-prevent-symbolic", Gtk::ICON_SIZE_MENU);
  addClass(icon_, "tavrin-secondary");
  addClass(text_, "tavrin-secondary");
  set_margin_start(20);
  set_baseline_position(Gtk::BASELINE_POSITION_TOP);
  pack_start(icon_, Gtk::PACK_SHRINK);
  // As in NoticeBox, only the text grows with the row.
  pack_start(text_, Gtk::PACK_EXPAND_WIDGET);
}

#pragma once
// The look every setup screen shares: style constants, the localized text view, the page frame with its
// header and footer, the brand views, the labelled field and the radio-style row. gtkmm widgets; what they
// show is decided by ScreenRules.h.
#include <gtkmm.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "ScreenRules.h"
#include "TavrinMFASetup/Localization/L10nKey.h"
#include "TavrinMFASetup/Localization/LocalizedMessage.h"

struct TavrinRGBA {
  double red = 0, green = 0, blue = 0, alpha = 1;
  bool operator==(const TavrinRGBA&) const = default;
};

namespace TavrinStyle {

TavrinRGBA brandNavy();
// Titles, links, selected rows and notice icons: a lighter blue on a dark appearance.
TavrinRGBA navy(bool darkAppearance);
TavrinRGBA green();
TavrinRGBA warning();
// Field errors and the failed result's title: a lighter red on a dark appearance.
TavrinRGBA red(bool darkAppearance);

// Whether the current GTK theme draws dark (preferred dark, or a theme variant named dark).
bool isDarkAppearance();

// Installs the style sheet once per process (and re-derives the colours that follow the appearance when the
// theme changes).
// Classes: tavrin-title, tavrin-subtitle, tavrin-label, tavrin-body, tavrin-technical, tavrin-navy,
// tavrin-green, tavrin-red, tavrin-secondary, tavrin-warning-icon, tavrin-footer, tavrin-warning-box,
// tavrin-lock-box.
void install();

// The style sheet text for an appearance (what install() loads).
std::string styleSheet(bool darkAppearance);

}  // namespace TavrinStyle

// Hooks to the outside: opening an address, and asking the application to quit (the application sets the
// latter to go through its termination policy).
struct SetupViewActions {
  static std::function<void(const std::string& uri)>& openURI();
  static std::function<void()>& requestTermination();
};

// A localized message, looked up again at every render(); markdown entries show live links.
class LText : public Gtk::Label {
 public:
  explicit LText(LocalizedMessage message);
  void setMessage(LocalizedMessage message);
  const LocalizedMessage& message() const { return message_; }
  void render();

 private:
  LocalizedMessage message_;
};

// A summary with optional technical details (monospaced, selectable) beneath it.
class UserFacingMessageView : public Gtk::Box {
 public:
  explicit UserFacingMessageView(const UserFacingMessage& message);
  LText& summary() { return summary_; }

 private:
  LText summary_;
  std::optional<Gtk::Label> details_;
};

class InstallerHeader : public Gtk::Box {
 public:
  enum class TitleColor { navy, green, red };
  InstallerHeader(L10nKey title, std::optional<L10nKey> subtitle, TitleColor color);
  void set(L10nKey title, std::optional<L10nKey> subtitle, TitleColor color);

 private:
  LText title_;
  LText subtitle_;
  TitleColor color_;
};

class TavrinHelpButton : public Gtk::Button {
 public:
  TavrinHelpButton();
};

class TavrinWordmark : public Gtk::Button {
 public:
  TavrinWordmark();
  bool showsFallbackBadge() const { return !logo_.has_value(); }

 private:
  bool drawBadge(const Cairo::RefPtr<Cairo::Context>& cr);
  std::optional<Gtk::Image> logo_;
  Gtk::DrawingArea badge_;
};

// The welcome picture: the "Tavrin-banner" resource, or a drawn one.
class TavrinInstallerIllustration : public Gtk::DrawingArea {
 public:
  TavrinInstallerIllustration();
  bool drawsFallback() const { return !banner_; }
  // The picture's frame: drawn at the top of the allocation, lower when less height is given (down to
  // the height of the drawn picture).
  void setFrame(int width, int height);

 protected:
  bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override;
  void get_preferred_width_vfunc(int& minimum, int& natural) const override;
  void get_preferred_height_vfunc(int& minimum, int& natural) const override;

 private:
  Glib::RefPtr<Gdk::Pixbuf> banner_;
  int frameWidth_ = 0, frameHeight_ = 0;
};

struct ShellConfig {
  std::optional<L10nKey> backTitle;
  std::optional<L10nKey> primaryTitle;
  bool primaryDisabled = false;
  bool showsCancel = true;
  std::function<void()> onBack;
  std::function<void()> onPrimary;
  // The primary's action is under way: a spinner in the button, which stays enabled.
  bool primaryBusy = false;
};

class InstallerFooter : public Gtk::Box {
 public:
  explicit InstallerFooter(ShellConfig config);
  ~InstallerFooter() override;
  void update(ShellConfig config);

  // What the Escape and Return keys do in the window: true when handled.
  bool handleKey(guint keyval);
  bool showsPrimaryBusy() const { return primarySpinner_.get_visible(); }

  Gtk::Button& cancelButton() { return cancel_; }
  Gtk::Button& backButton() { return back_; }
  Gtk::Button& primaryButton() { return primary_; }

 private:
  void attachToToplevel();
  void updateDefaultWidget();
  bool pressContinuesAClickOnAnotherScreen(const GdkEventButton* event);
  bool keyRepeatsFromAnotherScreen(const GdkEventKey* event);

  ShellConfig config_;
  std::uint64_t id_;
  FooterButtons buttons_;
  Gtk::Box row_{Gtk::ORIENTATION_HORIZONTAL, 12};
  TavrinWordmark wordmark_;
  TavrinHelpButton help_;
  Gtk::Box group_{Gtk::ORIENTATION_HORIZONTAL, 16};
  Gtk::Box inner_{Gtk::ORIENTATION_HORIZONTAL, 8};
  Gtk::Button cancel_, back_, primary_;
  Gtk::Box primaryContent_{Gtk::ORIENTATION_HORIZONTAL, 6};
  Gtk::Spinner primarySpinner_;
  LText cancelLabel_, backLabel_, primaryLabel_;
  sigc::connection keyConnection_, returnConnection_, repeatConnection_, releaseConnection_, focusConnection_;
};

// The page frame: scrolling content above the fixed footer.
class InstallerShell : public Gtk::Box {
 public:
  InstallerShell(Gtk::Widget& content, ShellConfig config);
  void update(ShellConfig config) { footer_.update(std::move(config)); }
  InstallerFooter& footer() { return footer_; }
  Gtk::ScrolledWindow& scrollView() { return scroll_; }
  // The content is given at least the visible page height (it scrolls only beyond its minimum height).
  void fillPageHeight();
  // Scrolls the page so an allocated widget inside it is in view.
  void scrollToShow(Gtk::Widget& widget);

 private:
  Gtk::Widget& content_;
  Gtk::ScrolledWindow scroll_;
  Gtk::Box padded_{Gtk::ORIENTATION_VERTICAL, 0};
  InstallerFooter footer_;
};

// A box at most `maxWidth` wide: wrapping texts inside it wrap at that width.
class WidthLimitedBox : public Gtk::Box {
 public:
  WidthLimitedBox(Gtk::Orientation orientation, int spacing, int maxWidth)
      : Gtk::Box(orientation, spacing), maxWidth_(maxWidth) {}

 protected:
  void get_preferred_width_vfunc(int& minimum, int& natural) const override;

 private:
  int maxWidth_;
};

// A label above a field.
class FieldBlock : public Gtk::Box {
 public:
  FieldBlock(L10nKey label, Gtk::Widget& field);

 private:
  LText label_;
};

// A radio-style choice without a bezel.
class InstallModeRow : public Gtk::Button {
 public:
  InstallModeRow(L10nKey title, std::function<void()> action);
  void setSelected(bool selected);
  bool isSelected() const { return selected_; }

 private:
  bool drawMark(const Cairo::RefPtr<Cairo::Context>& cr);
  bool selected_ = false;
  Gtk::Box row_{Gtk::ORIENTATION_HORIZONTAL, 10};
  Gtk::DrawingArea mark_;
  LText title_;
};

// A tinted row of an icon and a wrapped text: the update-lock notice, the sensitive-logging warning and
// the profile connection warning.
class NoticeBox : public Gtk::Box {
 public:
  enum class Kind { updateLock, warning };
  // The lock notice and the sensitive-logging warning write their text in the secondary colour; the
  // profile's connection warning in the normal one.
  NoticeBox(Kind kind, L10nKey text, bool secondaryText = true);

 private:
  Gtk::Image icon_;
  LText text_;
};

// The lock and text under a profile-locked control.
class ManagedSettingNotice : public Gtk::Box {
 public:
  ManagedSettingNotice();

 private:
  Gtk::Image icon_;
  LText text_;
};

// Re-render every LText below a widget (after a language or theme change).
void renderAllTexts(Gtk::Widget& root);

/*
 * Connects to an X display and turns changes of one root-window property into calls of a callback.
 * The constructor finds the root, interns the atoms, selects events, reads the property once and
 * then attaches a socket notifier. From then on the notifier, and one call queued at the end of
 * construction, enter handleEvents(), which drains the event queue and reads the property again
 * for each new value. Judging a value is left to a free function that needs no connection.
 */
#include "platform/linux/session/xscreensaver_status.h"

#include <xcb/xcb.h>
#include <xcb/xproto.h>

#include <QSocketNotifier>

#include <cstdlib>
#include <cstring>
#include <string_view>
#include <utility>

namespace KELVORAN_Timestamp {

namespace {

// The state, the time and one item per screen; xscreensaver never writes hundreds of screens.
constexpr std::uint32_t kStatusItemsRead = 64;

// xcb hands out replies and events as malloc'ed memory, so they must go to free(), not delete.
struct Freed {
  void operator()(void* pointer) const { std::free(pointer); }
};

template <typename T>
using XcbReply = std::unique_ptr<T, Freed>;

// Waits for the server's answer. The 0 (only_if_exists) makes the server create a missing atom, so
// the number is valid even before another client uses the name.
std::uint32_t internAtom(xcb_connection_t* connection, std::string_view name) {
  const xcb_intern_atom_cookie_t cookie =
      xcb_intern_atom(connection, 0, static_cast<std::uint16_t>(name.size()), name.data());
  XcbReply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(connection, cookie, nullptr));
  return reply ? reply->atom : static_cast<std::uint32_t>(XCB_ATOM_NONE);
}

}  // namespace

// With three items, LOCK first gives true and 0 first gives false; LOCK with only two items gives
// none.
std::optional<bool> screenSaverStatusLocked(std::uint32_t type, std::uint8_t format,
                                            std::span<const std::uint32_t> items,
                                            const XScreenSaverAtoms& atoms) {
  if (type != atoms.integer || format != 32 || items.size() < 3) {
    return std::nullopt;
  }
  const std::uint32_t state = items.front();
  if (state == atoms.lock) {
    return true;
  }
  if (state == atoms.blank || state == 0) {
    return false;
  }
  return std::nullopt;
}

XScreenSaverStatus::XScreenSaverStatus(MainQueue& mainQueue, const char* display,
                                       std::function<void(bool lockShown)> statusShown)
    : statusShown(std::move(statusShown)), steps(mainQueue) {
  int screenNumber = 0;
  // xcb_connect() returns an object even when it fails, and that object must still be
  // disconnected.
  xcb_connection_t* connected = xcb_connect(display, &screenNumber);
  if (xcb_connection_has_error(connected) != 0) {
    xcb_disconnect(connected);
    return;
  }
  // The screen number comes from the display name: ":0.1" gives 1, so the loop steps once past the
  // first screen.
  xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(connected));
  for (int i = 0; i < screenNumber && screens.rem > 0; ++i) {
    xcb_screen_next(&screens);
  }
  if (screens.rem == 0) {
    xcb_disconnect(connected);
    return;
  }
  // Set only after the last early return, so a failed start leaves it null for isWatching() and
  // the destructor.
  connection = connected;
  root = screens.data->root;
  statusAtom = internAtom(connection, "_SCREENSAVER_STATUS");
  atoms = {XCB_ATOM_INTEGER, internAtom(connection, "LOCK"), internAtom(connection, "BLANK")};

  // Selected before the first read, so that no change falls between the two.
  const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
  xcb_change_window_attributes(connection, root, XCB_CW_EVENT_MASK, &mask);
  startedLocked = readStatus().value_or(false);

  notifier =
      std::make_unique<QSocketNotifier>(xcb_get_file_descriptor(connection), QSocketNotifier::Read);
  QObject::connect(notifier.get(), &QSocketNotifier::activated, notifier.get(),
                   [this] { handleEvents(); });
  // Replies above may have queued events already, which the socket would not announce. Taken
  // from the loop, so that `statusShown` never runs inside the constructor.
  steps.async([this] { handleEvents(); });
}

XScreenSaverStatus::~XScreenSaverStatus() {
  // The notifier watches the descriptor that xcb_disconnect() closes, so it has to go first.
  notifier.reset();
  if (connection != nullptr) {
    xcb_disconnect(connection);
  }
}

std::optional<bool> XScreenSaverStatus::readStatus() {
  const xcb_get_property_cookie_t cookie = xcb_get_property(
      connection, 0, root, statusAtom, XCB_GET_PROPERTY_TYPE_ANY, 0, kStatusItemsRead);
  XcbReply<xcb_get_property_reply_t> reply(xcb_get_property_reply(connection, cookie, nullptr));
  if (!reply) {
    return std::nullopt;
  }
  // The length is in bytes: 12 bytes make three items. A property that does not exist comes back
  // with format 0 and ends here.
  const int length = xcb_get_property_value_length(reply.get());
  if (reply->format != 32 || length < 0 || length % 4 != 0) {
    return std::nullopt;
  }
  const auto* items = static_cast<const std::uint32_t*>(xcb_get_property_value(reply.get()));
  return screenSaverStatusLocked(reply->type, reply->format,
                                 std::span<const std::uint32_t>(items, length / 4), atoms);
}

void XScreenSaverStatus::handleEvents() {
  if (connection == nullptr) {
    return;
  }
  // Reading the property inside the loop may queue more events; the loop takes those too.
  while (XcbReply<xcb_generic_event_t> event{xcb_poll_for_event(connection)}) {
    // The top bit only marks events sent by another client; masking it off treats both kinds
    // alike.
    if ((event->response_type & 0x7f) != XCB_PROPERTY_NOTIFY) {
      continue;
    }
    const auto* change = reinterpret_cast<const xcb_property_notify_event_t*>(event.get());
    if (change->window != root || change->atom != statusAtom ||
        change->state != XCB_PROPERTY_NEW_VALUE) {
      continue;
    }
    // The event carries no value, so the current one is fetched. Two quick changes can therefore
    // report the newer value twice.
    if (const std::optional<bool> locked = readStatus(); locked && statusShown) {
      statusShown(*locked);
    }
  }
  // A closed socket stays readable, so an enabled notifier would wake the loop again and again.
  if (xcb_connection_has_error(connection) != 0) {
    // The display went away; nothing more will come.
    notifier->setEnabled(false);
  }
}

}  // namespace KELVORAN_Timestamp

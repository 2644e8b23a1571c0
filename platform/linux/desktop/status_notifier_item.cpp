/*
 * Puts a tray icon, its tooltip and its menu on the session bus, answering by hand the calls of
 * the StatusNotifierItem and dbusmenu interfaces. A bus call enters through the virtual object's
 * handleMessage(), becomes a step of the main queue, and is then sorted by interface and path to
 * the code that answers it. Answers are built from a look that is held by reference, so a change
 * needs no copying: the owner calls the matching change method, which signals hosts to read again.
 * The constructor exports both objects before the watcher can be told the item's name, and the
 * destructor withdraws them before the answering object goes.
 */
#include "platform/linux/desktop/status_notifier_item.h"

#include <QAction>
#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QImage>
#include <QList>
#include <QMenu>
#include <QPixmap>
#include <QStringList>
#include <QVariantMap>
#include <QtEndian>

#include <unistd.h>

#include <atomic>
#include <optional>
#include <utility>

namespace KELVORAN_Timestamp {

namespace {

// The two object paths also steer the answers: one virtual object serves both, and the path of a
// message tells which side is meant.
const QString kItemPath = QStringLiteral("/StatusNotifierItem");
const QString kMenuPath = QStringLiteral("/MenuBar");
const QString kItemInterface = QStringLiteral("org.kde.StatusNotifierItem");
const QString kMenuInterface = QStringLiteral("com.canonical.dbusmenu");
const QString kWatcherPath = QStringLiteral("/StatusNotifierWatcher");
const QString kPropertiesInterface = QStringLiteral("org.freedesktop.DBus.Properties");
const QString kIntrospectableInterface = QStringLiteral("org.freedesktop.DBus.Introspectable");
// The interfaces that both objects share; answer() puts this ahead of the path's own interface
// inside one node. Set is not declared, as the properties are read only.
const QString kIntrospectionHead = QStringLiteral(R"xml(
  <interface name="org.freedesktop.DBus.Introspectable">
    <method name="Introspect"><arg name="xml_data" type="s" direction="out"/></method>
  </interface>
  <interface name="org.freedesktop.DBus.Properties">
    <method name="Get">
      <arg name="interface_name" type="s" direction="in"/>
      <arg name="property_name" type="s" direction="in"/>
      <arg name="value" type="v" direction="out"/>
    </method>
    <method name="GetAll">
      <arg name="interface_name" type="s" direction="in"/>
      <arg name="values" type="a{sv}" direction="out"/>
    </method>
  </interface>
)xml");

// Long enough for a watcher that is busy starting; the answer is awaited without blocking.
constexpr int kRegisterTimeoutMs = 10000;

// The sizes offered to hosts, which scale the nearest one: up to the largest the package ships,
// for panels with large icons and screens with a scale factor. Hosts that can should take the
// icon's name instead.
constexpr int kPixmapSizes[] = {16, 22, 24, 32, 48, 64, 128, 256};

}  // namespace

// The D-Bus structures of the two interfaces, marshalled by QtDBus once registered.
struct SniPixmap {
  int width = 0;
  int height = 0;
  QByteArray argb;  // ARGB32, network byte order, row by row
};

// The order of the fields is the order on the wire, (sa(iiay)ss), as the introspection text
// declares it. The same holds for the structures below.
struct SniToolTip {
  QString iconName;
  QList<SniPixmap> pixmaps;
  QString title;
  QString text;
};

// On the wire (ia{sv}av): the children travel as variants, because a D-Bus signature cannot name a
// structure inside itself.
struct MenuLayoutItem {
  int id = 0;
  QVariantMap properties;
  QList<MenuLayoutItem> children;
};

struct MenuItemProperties {
  int id = 0;
  QVariantMap properties;
};

// One entry of EventGroup, (isvu). The data and the timestamp are read because the signature holds
// them; handleEvent() uses the id and the event's name alone.
struct MenuEvent {
  int id = 0;
  QString eventId;
  QDBusVariant data;
  uint timestamp = 0;
};

// The streaming order fixes the signature QtDBus works out for the type, here (iiay). Changing it,
// or a field's type, changes what hosts receive, so the reading operator and the introspection
// text must change with it.
QDBusArgument& operator<<(QDBusArgument& argument, const SniPixmap& pixmap) {
  argument.beginStructure();
  argument << pixmap.width << pixmap.height << pixmap.argb;
  argument.endStructure();
  return argument;
}

const QDBusArgument& operator>>(const QDBusArgument& argument, SniPixmap& pixmap) {
  argument.beginStructure();
  argument >> pixmap.width >> pixmap.height >> pixmap.argb;
  argument.endStructure();
  return argument;
}

QDBusArgument& operator<<(QDBusArgument& argument, const SniToolTip& toolTip) {
  argument.beginStructure();
  argument << toolTip.iconName << toolTip.pixmaps << toolTip.title << toolTip.text;
  argument.endStructure();
  return argument;
}

const QDBusArgument& operator>>(const QDBusArgument& argument, SniToolTip& toolTip) {
  argument.beginStructure();
  argument >> toolTip.iconName >> toolTip.pixmaps >> toolTip.title >> toolTip.text;
  argument.endStructure();
  return argument;
}

QDBusArgument& operator<<(QDBusArgument& argument, const MenuLayoutItem& item) {
  argument.beginStructure();
  argument << item.id << item.properties;
  // The element type is named up front so that a menu without children still goes out as an array
  // of variants. An empty array has no element from which the type could be taken.
  argument.beginArray(QMetaType::fromType<QDBusVariant>());
  for (const MenuLayoutItem& child : item.children) {
    // Wrapping the child makes QtDBus call this same operator for it through its registered type,
    // which is how deeper levels would be written.
    argument << QDBusVariant(QVariant::fromValue(child));
  }
  argument.endArray();
  argument.endStructure();
  return argument;
}

const QDBusArgument& operator>>(const QDBusArgument& argument, MenuLayoutItem& item) {
  // Only ever sent; reading one is needed by the registration alone.
  argument.beginStructure();
  argument >> item.id >> item.properties;
  argument.beginArray();
  // Each child is read just to reach the end of the array, which has to be used up before
  // endArray(); item.children is left as it was.
  while (!argument.atEnd()) {
    QDBusVariant child;
    argument >> child;
  }
  argument.endArray();
  argument.endStructure();
  return argument;
}

QDBusArgument& operator<<(QDBusArgument& argument, const MenuItemProperties& item) {
  argument.beginStructure();
  argument << item.id << item.properties;
  argument.endStructure();
  return argument;
}

const QDBusArgument& operator>>(const QDBusArgument& argument, MenuItemProperties& item) {
  argument.beginStructure();
  argument >> item.id >> item.properties;
  argument.endStructure();
  return argument;
}

QDBusArgument& operator<<(QDBusArgument& argument, const MenuEvent& event) {
  argument.beginStructure();
  argument << event.id << event.eventId << event.data << event.timestamp;
  argument.endStructure();
  return argument;
}

const QDBusArgument& operator>>(const QDBusArgument& argument, MenuEvent& event) {
  argument.beginStructure();
  argument >> event.id >> event.eventId >> event.data >> event.timestamp;
  argument.endStructure();
  return argument;
}

}  // namespace KELVORAN_Timestamp

// The macro specialises a template of Qt's, which has to happen at global scope, hence the closed
// namespace and the full names.
Q_DECLARE_METATYPE(KELVORAN_Timestamp::SniPixmap)
Q_DECLARE_METATYPE(KELVORAN_Timestamp::SniToolTip)
Q_DECLARE_METATYPE(KELVORAN_Timestamp::MenuLayoutItem)
Q_DECLARE_METATYPE(KELVORAN_Timestamp::MenuItemProperties)
Q_DECLARE_METATYPE(KELVORAN_Timestamp::MenuEvent)

namespace KELVORAN_Timestamp {

namespace {

// Runs its body once per process, however many items are made, as a static local is initialised a
// single time, also with several threads. It must come before the first answer that carries one of
// these types, since QtDBus cannot marshal a type it does not know. An element type is registered
// ahead of its list, whose signature is built from it.
void registerBusTypes() {
  static const bool registered = [] {
    qDBusRegisterMetaType<SniPixmap>();
    qDBusRegisterMetaType<QList<SniPixmap>>();
    qDBusRegisterMetaType<SniToolTip>();
    qDBusRegisterMetaType<MenuLayoutItem>();
    qDBusRegisterMetaType<MenuItemProperties>();
    qDBusRegisterMetaType<QList<MenuItemProperties>>();
    qDBusRegisterMetaType<MenuEvent>();
    qDBusRegisterMetaType<QList<MenuEvent>>();
    qDBusRegisterMetaType<QList<int>>();
    return true;
  }();
  (void)registered;
}

// Renders the icon once for each offered size. A null icon gives an empty list, and a size that
// yields no image is left out, so the list may be shorter than kPixmapSizes.
QList<SniPixmap> pixmapsOf(const QIcon& icon) {
  QList<SniPixmap> pixmaps;
  if (icon.isNull()) {
    return pixmaps;
  }
  for (const int size : kPixmapSizes) {
    // ARGB32 makes each pixel one 32-bit number with the alpha in the top byte, not multiplied
    // into the colours; the loop below relies on this.
    const QImage image = icon.pixmap(size, size).toImage().convertToFormat(QImage::Format_ARGB32);
    if (image.isNull()) {
      continue;
    }
    // The size is taken from the image and not from the request, as an icon may return another
    // one. The width and height must fit the byte count: 22 by 22 needs 22 * 22 * 4 = 1936 bytes.
    SniPixmap pixmap{image.width(), image.height(), {}};
    pixmap.argb.resize(static_cast<qsizetype>(image.width()) * image.height() * 4);
    auto* out = reinterpret_cast<uchar*>(pixmap.argb.data());
    for (int y = 0; y < image.height(); ++y) {
      const auto* line = reinterpret_cast<const quint32*>(image.constScanLine(y));
      for (int x = 0; x < image.width(); ++x) {
        // Writes alpha, red, green, blue in that order on any processor: the pixel 0xFF102030
        // becomes the bytes FF 10 20 30.
        qToBigEndian(line[x], out);
        out += 4;
      }
    }
    pixmaps.append(std::move(pixmap));
  }
  return pixmaps;
}

// dbusmenu marks a mnemonic with '_' where Qt uses '&'; the menu's titles escape every '&'.
QString dbusMenuLabel(const QString& text) {
  // For example "&Open a_b && c" becomes "_Open a__b & c": the first '&' marks the O, the plain
  // underscore is doubled so that it marks nothing, and the pair stands for one '&'.
  QString label;
  for (qsizetype i = 0; i < text.size(); ++i) {
    const QChar character = text.at(i);
    if (character == QLatin1Char('&')) {
      // An '&' at the very end has no letter to mark and is dropped; the test also keeps the next
      // read inside the text.
      if (i + 1 < text.size()) {
        ++i;
        if (text.at(i) != QLatin1Char('&')) {
          label += QLatin1Char('_');
        }
        label += text.at(i);
      }
    } else if (character == QLatin1Char('_')) {
      label += QLatin1String("__");
    } else {
      label += character;
    }
  }
  return label;
}

// No menu counts as an empty one, so the callers need no null check of their own: the root then
// has no children and no other id is found.
QList<QAction*> menuActions(const StatusItemLook& look) {
  return look.menu != nullptr ? look.menu->actions() : QList<QAction*>();
}

// Menu ids: 0 the root, n the n-th action of the menu.
QAction* actionWithId(const StatusItemLook& look, int id) {
  // With three actions, 1 to 3 are found, while 0, 4 and -1 give null; callers that accept the
  // root test for 0 themselves. Separators and hidden actions count too. An id is a position, so
  // adding or removing an action shifts the ids after it, and hosts must be told through
  // menuChanged().
  const QList<QAction*> actions = menuActions(look);
  return id >= 1 && id <= actions.size() ? actions.at(id - 1) : nullptr;
}

// A separator is sent with its type in place of a label. A hidden action is described as not
// visible instead of being left out, which keeps the ids in step with the positions in the menu.
QVariantMap actionProperties(const QAction& action) {
  QVariantMap properties;
  if (action.isSeparator()) {
    properties.insert(QStringLiteral("type"), QStringLiteral("separator"));
  } else {
    properties.insert(QStringLiteral("label"), dbusMenuLabel(action.text()));
  }
  properties.insert(QStringLiteral("enabled"), action.isEnabled());
  properties.insert(QStringLiteral("visible"), action.isVisible());
  return properties;
}

// An empty list of names asks for all properties, as the dbusmenu calls mean it. Names that the
// map does not hold are passed over.
QVariantMap onlyNamed(QVariantMap properties, const QStringList& names) {
  if (names.isEmpty()) {
    return properties;
  }
  for (auto it = properties.begin(); it != properties.end();) {
    // erase() returns the entry after the removed one, so the loop goes on from a valid iterator;
    // advancing the erased one would not be allowed.
    it = names.contains(it.key()) ? std::next(it) : properties.erase(it);
  }
  return properties;
}

// Depth 0 gives the root alone; any other depth, such as 1 or -1, gives its actions as well. The
// menu is treated as flat, so the children carry no children of their own.
MenuLayoutItem rootLayout(const StatusItemLook& look, int depth, const QStringList& names) {
  MenuLayoutItem root;
  root.properties.insert(QStringLiteral("children-display"), QStringLiteral("submenu"));
  if (depth == 0) {
    return root;
  }
  int id = 0;
  for (QAction* action : menuActions(look)) {
    // Counting starts at 1 for the first action and must match actionWithId(), or a click would
    // trigger a neighbour of the entry chosen.
    root.children.append({++id, onlyNamed(actionProperties(*action), names), {}});
  }
  return root;
}

// A virtual object has no meta-object from which QtDBus could write this, so it is kept by hand:
// names and types must agree with itemProperties(), answerItem() and the signals sent.
const char kItemIntrospection[] = R"xml(
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
)xml";

// Kept in step by hand with menuProperties() and answerMenu(). The layout type (ia{sv}av) is
// MenuLayoutItem, and a(isvu) is a list of MenuEvent.
const char kMenuIntrospection[] = R"xml(
  <interface name="com.canonical.dbusmenu">
    <property name="Version" type="u" access="read"/>
    <property name="TextDirection" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="IconThemePath" type="as" access="read"/>
    <method name="GetLayout">
      <arg type="i" name="parentId" direction="in"/>
      <arg type="i" name="recursionDepth" direction="in"/>
      <arg type="as" name="propertyNames" direction="in"/>
      <arg type="u" name="revision" direction="out"/>
      <arg type="(ia{sv}av)" name="layout" direction="out"/>
    </method>
    <method name="GetGroupProperties">
      <arg type="ai" name="ids" direction="in"/>
      <arg type="as" name="propertyNames" direction="in"/>
      <arg type="a(ia{sv})" name="properties" direction="out"/>
    </method>
    <method name="GetProperty">
      <arg type="i" name="id" direction="in"/>
      <arg type="s" name="name" direction="in"/>
      <arg type="v" name="value" direction="out"/>
    </method>
    <method name="Event">
      <arg type="i" name="id" direction="in"/>
      <arg type="s" name="eventId" direction="in"/>
      <arg type="v" name="data" direction="in"/>
      <arg type="u" name="timestamp" direction="in"/>
    </method>
    <method name="EventGroup">
      <arg type="a(isvu)" name="events" direction="in"/>
      <arg type="ai" name="idErrors" direction="out"/>
    </method>
    <method name="AboutToShow">
      <arg type="i" name="id" direction="in"/>
      <arg type="b" name="needUpdate" direction="out"/>
    </method>
    <method name="AboutToShowGroup">
      <arg type="ai" name="ids" direction="in"/>
      <arg type="ai" name="updatesNeeded" direction="out"/>
      <arg type="ai" name="idErrors" direction="out"/>
    </method>
    <signal name="ItemsPropertiesUpdated">
      <arg type="a(ia{sv})" name="updatedProps"/>
      <arg type="a(ia{sv})" name="removedProps"/>
    </signal>
    <signal name="LayoutUpdated">
      <arg type="u" name="revision"/>
      <arg type="i" name="parent"/>
    </signal>
    <signal name="ItemActivationRequested">
      <arg type="i" name="id"/>
      <arg type="u" name="timestamp"/>
    </signal>
  </interface>
)xml";

// Gives texts such as "4242-1" and then "4242-2" in process 4242. The process id keeps two running
// programs apart, the counter two items of one program.
QString nextInstance() {
  static std::atomic<int> counter{0};
  return QString::number(::getpid()) + QLatin1Char('-') + QString::number(++counter);
}

}  // namespace

// Answers both objects. QtDBus may call handleMessage() on its own thread, so every call is
// answered from the GUI thread, where the menu and its actions live: a step of the main queue,
// which hands the message over under a lock that ThreadSanitizer sees, as Qt's event queue's is
// not.
class StatusNotifierItem::Exported final : public QDBusVirtualObject {
 public:
  // The look is kept by reference, so each answer shows what it holds at that moment, and it must
  // outlive this object. The callback may be empty.
  Exported(StatusNotifierItem& owner, const StatusItemLook& look, std::function<void()> popUpMenu)
      : owner(owner), look(look), popUpMenu(std::move(popUpMenu)) {}

  QString introspect(const QString& path) const override {
    return QString::fromLatin1(path == kMenuPath ? kMenuIntrospection : kItemIntrospection);
  }

  // Returning true claims every message before its answer exists, so QtDBus sends no error of its
  // own; a call nobody knows gets its error later, from answer(). The message is captured by value
  // because the reference ends with this call.
  bool handleMessage(const QDBusMessage& message, const QDBusConnection& /*connection*/) override {
    owner.steps.async([this, message] { answer(message); });
    return true;
  }

  // Sent with each layout and each LayoutUpdated signal, so a host can tell whether the layout it
  // holds is out of date. Raised by menuChanged().
  unsigned revision = 1;

  // The pixmaps are made again only after the icon changed: a host reads every property at once,
  // and again after every signal.
  void forgetPixmaps() { pixmaps.reset(); }

 private:
  // The optional tells "not made yet" from "made and empty", so a null icon is not rendered again
  // at each read. The reference holds until forgetPixmaps().
  const QList<SniPixmap>& iconPixmaps() {
    if (!pixmaps) {
      pixmaps = pixmapsOf(look.icon);
    }
    return *pixmaps;
  }

  // Introspection and properties are tested first because both paths have them. A D-Bus call may
  // leave the interface out; the path alone then decides which side answers.
  void answer(const QDBusMessage& message) {
    const QString& path = message.path();
    const QString& interface = message.interface();
    if (interface == kIntrospectableInterface) {
      reply(message, {QStringLiteral("<node>") + kIntrospectionHead + introspect(path) +
                      QStringLiteral("</node>")});
    } else if (interface == kPropertiesInterface) {
      answerProperties(message);
    } else if (path == kItemPath && (interface == kItemInterface || interface.isEmpty())) {
      answerItem(message);
    } else if (path == kMenuPath && (interface == kMenuInterface || interface.isEmpty())) {
      answerMenu(message);
    } else {
      unknown(message);
    }
  }

  // A caller that asked for no reply is not sent an empty one.
  void reply(const QDBusMessage& message, const QVariantList& arguments = {}) {
    if (!message.isReplyRequired() && arguments.isEmpty()) {
      return;
    }
    owner.connection.send(message.createReply(arguments));
  }

  // An error is sent instead of silence, so that the caller does not wait for its timeout.
  void unknown(const QDBusMessage& message) {
    owner.connection.send(message.createErrorReply(
        QDBusError::UnknownMethod,
        QStringLiteral("No method %1.%2 here").arg(message.interface(), message.member())));
  }

  QVariantMap itemProperties() {
    // Typed although empty: the unused pixmap properties must still go out as a(iiay), the type
    // the introspection text declares.
    const QList<SniPixmap> none;
    // Built anew for each request, so the title, the icon's name and the tooltip are current
    // without being stored here. The tooltip has its title in a field of its own, so the text is
    // first stripped of a title that it repeats.
    return {
        {QStringLiteral("Category"), QStringLiteral("ApplicationStatus")},
        {QStringLiteral("Id"), QCoreApplication::applicationName()},
        {QStringLiteral("Title"), look.title},
        {QStringLiteral("Status"), QStringLiteral("Active")},
        {QStringLiteral("WindowId"), 0},
        {QStringLiteral("IconThemePath"), QString()},
        {QStringLiteral("IconName"), look.iconName},
        {QStringLiteral("IconPixmap"), QVariant::fromValue(iconPixmaps())},
        {QStringLiteral("OverlayIconName"), QString()},
        {QStringLiteral("OverlayIconPixmap"), QVariant::fromValue(none)},
        {QStringLiteral("AttentionIconName"), QString()},
        {QStringLiteral("AttentionIconPixmap"), QVariant::fromValue(none)},
        {QStringLiteral("AttentionMovieName"), QString()},
        {QStringLiteral("ToolTip"),
         QVariant::fromValue(SniToolTip{
             look.iconName, {}, look.title, toolTipBelowTitle(look.title, look.toolTip)})},
        {QStringLiteral("ItemIsMenu"), false},
        {QStringLiteral("Menu"), QVariant::fromValue(QDBusObjectPath(kMenuPath))},
    };
  }

  // The version is unsigned because its declared type is u; a plain 3 would go out as the signed
  // type i.
  static QVariantMap menuProperties() {
    return {
        {QStringLiteral("Version"), 3U},
        {QStringLiteral("TextDirection"), QStringLiteral("ltr")},
        {QStringLiteral("Status"), QStringLiteral("normal")},
        {QStringLiteral("IconThemePath"), QStringList()},
    };
  }

  void answerProperties(const QDBusMessage& message) {
    const QVariantList arguments = message.arguments();
    // The path picks the set of properties. Even a Get for a single one builds the whole map,
    // which is why the pixmaps are kept between calls.
    const QVariantMap all = message.path() == kMenuPath ? menuProperties() : itemProperties();
    if (message.member() == QLatin1String("GetAll")) {
      reply(message, {QVariant::fromValue(all)});
      return;
    }
    if (message.member() == QLatin1String("Get") && arguments.size() == 2) {
      const auto found = all.constFind(arguments.at(1).toString());
      if (found != all.constEnd()) {
        // Get is declared to return a variant; without this wrapper the value would go out under
        // its own bare type, such as s.
        reply(message, {QVariant::fromValue(QDBusVariant(found.value()))});
        return;
      }
      owner.connection.send(
          message.createErrorReply(QDBusError::UnknownProperty, arguments.at(1).toString()));
      return;
    }
    // Set ends here: what the item shows is changed by its owner and not over the bus.
    owner.connection.send(message.createErrorReply(QDBusError::PropertyReadOnly,
                                                   QStringLiteral("The properties cannot be set")));
  }

  void answerItem(const QDBusMessage& message) {
    const QString& member = message.member();
    if (member == QLatin1String("Activate") || member == QLatin1String("ContextMenu")) {
      // Answered before the menu opens, so the host does not wait for as long as the callback
      // takes. The coordinates that come with the call are not used.
      reply(message);
      if (popUpMenu) {
        popUpMenu();
      }
    } else if (member == QLatin1String("SecondaryActivate") || member == QLatin1String("Scroll")) {
      // Accepted without effect, so that a middle click or a turn of the wheel brings the host no
      // error.
      reply(message);
    } else {
      unknown(message);
    }
  }

  // Each branch tests the number of arguments before reading them by position; a call with the
  // wrong number falls through to the unknown-method error instead of reading past the list.
  void answerMenu(const QDBusMessage& message) {
    const QString& member = message.member();
    const QVariantList arguments = message.arguments();
    if (member == QLatin1String("GetLayout") && arguments.size() == 3) {
      const int parent = arguments.at(0).toInt();
      const int depth = arguments.at(1).toInt();
      const QStringList names = arguments.at(2).toStringList();
      MenuLayoutItem layout;
      if (parent == 0) {
        layout = rootLayout(look, depth, names);
      } else if (QAction* action = actionWithId(look, parent)) {
        // An action has no children to send, whatever depth was asked for.
        layout = {parent, onlyNamed(actionProperties(*action), names), {}};
      } else {
        invalidId(message, parent);
        return;
      }
      reply(message, {QVariant::fromValue(revision), QVariant::fromValue(layout)});
    } else if (member == QLatin1String("GetGroupProperties") && arguments.size() == 2) {
      // QtDBus hands over an array of integers still packed, so it needs qdbus_cast; a list of
      // strings arrives ready to use.
      const auto ids = qdbus_cast<QList<int>>(arguments.at(0));
      const QStringList names = arguments.at(1).toStringList();
      QList<MenuItemProperties> found;
      // Ids that are not in the menu are skipped without an error: with three actions, asking for
      // 0, 2 and 9 returns two entries.
      for (const int id : ids) {
        if (id == 0) {
          // Depth 0 yields the root's own properties without building its children.
          found.append({0, onlyNamed(rootLayout(look, 0, {}).properties, names)});
        } else if (QAction* action = actionWithId(look, id)) {
          found.append({id, onlyNamed(actionProperties(*action), names)});
        }
      }
      reply(message, {QVariant::fromValue(found)});
    } else if (member == QLatin1String("GetProperty") && arguments.size() == 2) {
      QAction* action = actionWithId(look, arguments.at(0).toInt());
      const QVariantMap properties = action != nullptr ? actionProperties(*action) : QVariantMap();
      const auto found = properties.constFind(arguments.at(1).toString());
      if (found == properties.constEnd()) {
        invalidId(message, arguments.at(0).toInt());
        return;
      }
      reply(message, {QVariant::fromValue(QDBusVariant(found.value()))});
    } else if (member == QLatin1String("Event") && arguments.size() == 4) {
      const int id = arguments.at(0).toInt();
      const QString eventId = arguments.at(1).toString();
      reply(message);
      handleEvent(id, eventId);
    } else if (member == QLatin1String("EventGroup") && arguments.size() == 1) {
      const auto events = qdbus_cast<QList<MenuEvent>>(arguments.at(0));
      QList<int> errors;
      // The errors are collected in a pass of their own so that the reply can leave before the
      // first action is triggered. The root is a valid target although it has no action. In the
      // second pass handleEvent() looks each id up again and ignores those reported here.
      for (const MenuEvent& event : events) {
        if (event.id != 0 && actionWithId(look, event.id) == nullptr) {
          errors.append(event.id);
        }
      }
      reply(message, {QVariant::fromValue(errors)});
      for (const MenuEvent& event : events) {
        handleEvent(event.id, event.eventId);
      }
    } else if (member == QLatin1String("AboutToShow") && arguments.size() == 1) {
      // No update is needed before showing, as changes to the menu are announced by LayoutUpdated
      // when they happen.
      reply(message, {false});
    } else if (member == QLatin1String("AboutToShowGroup") && arguments.size() == 1) {
      // Two empty lists: no menu needs an update, and no id is reported as wrong.
      reply(message, {QVariant::fromValue(QList<int>()), QVariant::fromValue(QList<int>())});
    } else {
      unknown(message);
    }
  }

  void invalidId(const QDBusMessage& message, int id) {
    owner.connection.send(message.createErrorReply(
        QDBusError::InvalidArgs, QStringLiteral("No menu item with id %1").arg(id)));
  }

  // Triggered after the reply went out: an action may end the loop.
  void handleEvent(int id, const QString& eventId) {
    // Other events, such as hovering or opening, are ignored, though their calls have been
    // answered.
    if (eventId != QLatin1String("clicked")) {
      return;
    }
    // The host may have drawn its menu from an older layout, so by now the id can be out of range
    // or the action disabled; either way nothing happens.
    if (QAction* action = actionWithId(look, id); action != nullptr && action->isEnabled()) {
      action->trigger();
    }
  }

  StatusNotifierItem& owner;
  const StatusItemLook& look;
  std::function<void()> popUpMenu;
  // Empty until the first read of the item's properties, and again after each change of the icon.
  std::optional<QList<SniPixmap>> pixmaps;
};

// Each item has a bus connection of its own, because the object paths are fixed and one connection
// can hold an object only once per path; an old and a new item can thus exist side by side.
// Exported takes a reference to this object while it is still being built, which works because it
// only stores it and no message arrives before the body registers the paths. Without a session bus
// the item exists but exports nothing.
StatusNotifierItem::StatusNotifierItem(MainQueue& mainQueue, const StatusItemLook& look,
                                       std::function<void()> popUpMenu)
    : connectionName(QStringLiteral("kelvoran-status-item-") + nextInstance()),
      connection(QDBusConnection::connectToBus(QDBusConnection::SessionBus, connectionName)),
      exported(std::make_unique<Exported>(*this, look, std::move(popUpMenu))),
      steps(mainQueue) {
  registerBusTypes();
  if (!connection.isConnected()) {
    return;
  }
  // section() takes the last two fields between dashes: "kelvoran-status-item-4242-1" gives
  // "4242-1", and so the name "org.kde.StatusNotifierItem-4242-1".
  connection.registerService(QStringLiteral("org.kde.StatusNotifierItem-") +
                             connectionName.section(QLatin1Char('-'), -2));
  connection.registerVirtualObject(kItemPath, exported.get());
  connection.registerVirtualObject(kMenuPath, exported.get());
}

StatusNotifierItem::~StatusNotifierItem() {
  // First: no call may reach `exported` from the bus's thread once it goes.
  connection.unregisterObject(kItemPath);
  connection.unregisterObject(kMenuPath);
  // QtDBus closes a connection when its last copy goes, so the member gives up its copy before the
  // name is dropped. Closing also releases the item's bus name.
  connection = QDBusConnection(QString());
  QDBusConnection::disconnectFromBus(connectionName);
}

// Does not block, and runs `done` later from the loop, not from inside this call, so callers may
// finish their own work first. True means that the watcher answered without an error; false covers
// a missing bus, a missing watcher, a refusal and the timeout.
void StatusNotifierItem::registerWithWatcher(std::function<void(bool)> done) {
  if (!connection.isConnected()) {
    steps.async([done = std::move(done)] { done(false); });
    return;
  }
  QDBusMessage call = QDBusMessage::createMethodCall(kStatusNotifierWatcherService, kWatcherPath,
                                                     kStatusNotifierWatcherService,
                                                     QStringLiteral("RegisterStatusNotifierItem"));
  // Must be built exactly like the name registered in the constructor, as hosts find the item by
  // it.
  call << QStringLiteral("org.kde.StatusNotifierItem-") +
              connectionName.section(QLatin1Char('-'), -2);
  // The context object owns the pending call and is also the receiver of its signal, so once it is
  // destroyed a late answer no longer reaches `done`.
  auto* pending =
      new QDBusPendingCallWatcher(connection.asyncCall(call, kRegisterTimeoutMs), &context);
  QObject::connect(pending, &QDBusPendingCallWatcher::finished, &context,
                   [done = std::move(done)](QDBusPendingCallWatcher* finished) {
                     // Deleted later and not at once, because this runs inside a signal that the
                     // object itself is sending.
                     finished->deleteLater();
                     done(!finished->isError());
                   });
}

// With the title "Clock", the tooltip "Clock" gives an empty text and "Clock\nRunning" gives
// "Running". "Clockwork" stays whole, since the line break is part of what is compared.
QString toolTipBelowTitle(const QString& title, const QString& toolTip) {
  if (toolTip == title) {
    return QString();
  }
  const QString repeated = title + QLatin1Char('\n');
  return toolTip.startsWith(repeated) ? toolTip.mid(repeated.size()) : toolTip;
}

// The pixmaps are dropped before the signal goes out, since a host reads the properties again in
// response and would otherwise be given the old images.
void StatusNotifierItem::iconChanged() {
  exported->forgetPixmaps();
  emitSignal(kItemPath, kItemInterface, QStringLiteral("NewIcon"));
}

// Nothing has to be dropped here, as the tooltip is read from the look for every request.
void StatusNotifierItem::toolTipChanged() {
  emitSignal(kItemPath, kItemInterface, QStringLiteral("NewToolTip"));
}

// Even a change to one label is announced as a new layout from the root, id 0, so hosts fetch the
// entire menu again. The revision is raised first so that the signal and the next GetLayout carry
// the same number: the first change sends 2.
void StatusNotifierItem::menuChanged() {
  ++exported->revision;
  emitSignal(kMenuPath, kMenuInterface, QStringLiteral("LayoutUpdated"),
             {QVariant::fromValue(exported->revision), 0});
}

// Without a bus the signal is dropped, and no state goes with it, as the look still holds what is
// to be shown.
void StatusNotifierItem::emitSignal(const QString& path, const QString& interface,
                                    const QString& name, const QVariantList& arguments) {
  if (!connection.isConnected()) {
    return;
  }
  QDBusMessage message = QDBusMessage::createSignal(path, interface, name);
  message.setArguments(arguments);
  connection.send(message);
}

}  // namespace KELVORAN_Timestamp

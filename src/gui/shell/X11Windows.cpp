/*
 * Finds a running copy's window by title on an X server through XCB and brings it forward.
 * CX11Session opens the connection named by DISPLAY and keeps the root of the chosen screen.
 * TopLevelWindows gathers candidate windows, Titles reads both title properties of each,
 * FindByTitle compares them with SameTitleIgnoringCase, and RestoreAndRaise maps and stacks the
 * match and asks the window manager to activate it. BringForwardRunningInstance ties these
 * together, trying titles in order and stopping at the first window found. Every query needs an
 * open session, and the session disconnects when destroyed.
 */
#include "gui/shell/X11Windows.h"

#include <xcb/xcb.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "gui/shell/RunningInstance.h"

namespace kestrix {

namespace {

// XCB replies are allocated with malloc and belong to the caller, so they are held with std::free
// as the deleter and released on every return path.
template <typename T>
using XcbReply = std::unique_ptr<T, decltype(&std::free)>;

// Wraps any reply pointer, null included; a null reply tests false, which is how each caller
// detects a failed request.
template <typename T>
XcbReply<T> Own(T* reply) {
    return XcbReply<T>(reply, &std::free);
}

// ICCCM and EWMH values used to bring a window forward.
constexpr uint32_t kSourceApplication = 1;
// Action code meaning remove in a _NET_WM_STATE message; kSourceApplication marks the sender as an
// ordinary application.
constexpr uint32_t kNetWmStateRemove = 0;
// Property lengths are requested in 32-bit units: the client list is read up to 4096 window ids, a
// title up to 4096 bytes.
constexpr uint32_t kClientListMax = 4096;
constexpr uint32_t kTitleMax = 1024;

}  // namespace

// A length mismatch rejects at once, so "Kestrix" and "KESTRIX " differ; std::tolower gets
// unsigned char values because a negative char is outside its domain.
bool SameTitleIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

// With DISPLAY unset or empty, a failed connection, or a screen number beyond the server's
// screens, m_connection stays null, so IsOpen is false and nothing talks to a server.
CX11Session::CX11Session() {
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr || *display == '\0') {
        return;
    }
    int screenNumber = 0;
    xcb_connection_t* c = xcb_connect(display, &screenNumber);
    if (c == nullptr || xcb_connection_has_error(c)) {
        if (c != nullptr) {
            xcb_disconnect(c);
        }
        return;
    }
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c));
    // xcb_connect reports the screen named by DISPLAY, e.g. ":0.1" gives 1; the roots iterator is
    // advanced that many times and stops early if the server has fewer screens.
    for (int i = 0; i < screenNumber && it.rem > 0; ++i) {
        xcb_screen_next(&it);
    }
    if (it.rem == 0) {
        xcb_disconnect(c);
        return;
    }
    m_connection = c;
    m_root = it.data->root;
}

CX11Session::~CX11Session() {
    if (m_connection != nullptr) {
        xcb_disconnect(m_connection);
    }
}

// only_if_exists is 0, so the server creates the atom when it is absent; a failed request gives
// XCB_ATOM_NONE, which callers test before use.
uint32_t CX11Session::Atom(const char* name) {
    auto reply = Own(xcb_intern_atom_reply(
        m_connection,
        xcb_intern_atom(m_connection, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr));
    return reply ? reply->atom : static_cast<uint32_t>(XCB_ATOM_NONE);
}

// Empty when the query fails, e.g. for a window destroyed meanwhile.
std::vector<uint32_t> CX11Session::Children(uint32_t window) {
    std::vector<uint32_t> out;
    auto reply =
        Own(xcb_query_tree_reply(m_connection, xcb_query_tree(m_connection, window), nullptr));
    if (reply) {
        const xcb_window_t* kids = xcb_query_tree_children(reply.get());
        out.assign(kids, kids + xcb_query_tree_children_length(reply.get()));
    }
    return out;
}

std::vector<uint32_t> CX11Session::TopLevelWindows() {
    std::vector<uint32_t> out;
    if (!IsOpen()) {
        return out;
    }
    const uint32_t clientList = Atom("_NET_CLIENT_LIST");
    if (clientList != XCB_ATOM_NONE) {
        auto reply =
            Own(xcb_get_property_reply(m_connection,
                                       xcb_get_property(m_connection, 0, m_root, clientList,
                                                        XCB_ATOM_WINDOW, 0, kClientListMax),
                                       nullptr));
        // The value length is in bytes, hence the division by 4 for 32-bit window ids; a reply in
        // any other format is ignored.
        if (reply && reply->format == 32 && xcb_get_property_value_length(reply.get()) > 0) {
            const auto* ids = static_cast<const uint32_t*>(xcb_get_property_value(reply.get()));
            out.assign(ids, ids + xcb_get_property_value_length(reply.get()) / 4);
        }
    }
    // Windows the client list does not name (no window manager, or one without the list).
    for (uint32_t child : Children(m_root)) {
        // Windows already named by the client list are added again; FindByTitle stops at the first
        // match, so repeats only cost queries. Grandchildren reach client windows that a
        // reparenting window manager puts inside its frames.
        out.push_back(child);
        for (uint32_t grandChild : Children(child)) {
            out.push_back(grandChild);
        }
    }
    return out;
}

std::vector<std::string> CX11Session::Titles(uint32_t window) {
    std::vector<std::string> titles;
    const uint32_t netName = Atom("_NET_WM_NAME");
    const uint32_t utf8 = Atom("UTF8_STRING");
    // _NET_WM_NAME is read as UTF8_STRING and WM_NAME in any type; an unset or empty property adds
    // nothing, so the list holds zero, one or two titles.
    const std::pair<uint32_t, uint32_t> properties[] = {
        {netName, utf8}, {XCB_ATOM_WM_NAME, XCB_GET_PROPERTY_TYPE_ANY}};
    for (auto [property, type] : properties) {
        if (property == XCB_ATOM_NONE) {
            continue;
        }
        auto reply = Own(xcb_get_property_reply(
            m_connection, xcb_get_property(m_connection, 0, window, property, type, 0, kTitleMax),
            nullptr));
        // Only 8-bit data is taken as text; a missing property comes back with type NONE.
        if (reply && reply->type != XCB_ATOM_NONE && reply->format == 8) {
            const int length = xcb_get_property_value_length(reply.get());
            if (length > 0) {
                titles.emplace_back(static_cast<const char*>(xcb_get_property_value(reply.get())),
                                    static_cast<size_t>(length));
            }
        }
    }
    return titles;
}

std::optional<uint32_t> CX11Session::FindByTitle(std::string_view title) {
    // Windows are tried in TopLevelWindows' order, so a client-list window matches before any
    // found by the tree walk.
    for (uint32_t window : TopLevelWindows()) {
        // Either title counts: toolkits may decorate one of them.
        for (const std::string& name : Titles(window)) {
            if (SameTitleIgnoringCase(name, title)) {
                return window;
            }
        }
    }
    return std::nullopt;
}

void CX11Session::RestoreAndRaise(uint32_t window) {
    if (!IsOpen()) {
        return;
    }
    // Mapping an iconic window returns it to the normal state (ICCCM 4.1.4).
    xcb_map_window(m_connection, window);
    // Stacking above with no sibling given puts the window on top of its siblings.
    const uint32_t stackAbove = XCB_STACK_MODE_ABOVE;
    xcb_configure_window(m_connection, window, XCB_CONFIG_WINDOW_STACK_MODE, &stackAbove);
    // Window managers honour these two requests from pagers and applications.
    const uint32_t netState = Atom("_NET_WM_STATE");
    const uint32_t hidden = Atom("_NET_WM_STATE_HIDDEN");
    const uint32_t active = Atom("_NET_ACTIVE_WINDOW");
    // Sent to the root with these masks, the client messages go to the window manager, which acts
    // on them for the window.
    const uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
    auto send = [&](uint32_t type, std::initializer_list<uint32_t> data) {
        xcb_client_message_event_t event{};
        event.response_type = XCB_CLIENT_MESSAGE;
        event.format = 32;
        event.window = window;
        event.type = type;
        // Only the given values are written; the rest of data32 stays zero from the
        // value-initialised event.
        size_t i = 0;
        for (uint32_t d : data) {
            event.data.data32[i++] = d;
        }
        xcb_send_event(m_connection, 0, m_root, mask, reinterpret_cast<const char*>(&event));
    };
    if (netState != XCB_ATOM_NONE && hidden != XCB_ATOM_NONE) {
        // Data: action, first property, second property (none), source indication.
        send(netState, {kNetWmStateRemove, hidden, 0, kSourceApplication});
    }
    if (active != XCB_ATOM_NONE) {
        // Data: source indication, timestamp, currently active window (none).
        send(active, {kSourceApplication, XCB_CURRENT_TIME, 0});
    }
    // XCB buffers requests on the client side; the flush sends the map, stacking and both messages
    // to the server.
    xcb_flush(m_connection);
}

// Opens a new session per call, and each title in turn walks the window list afresh.
bool BringForwardRunningInstance(std::span<const char* const> titles) {
    CX11Session session;
    if (!session.IsOpen()) {
        return false;  // no X server to search: nothing can be found
    }
    for (const char* title : titles) {
        if (auto window = session.FindByTitle(title)) {
            session.RestoreAndRaise(*window);
            return true;
        }
    }
    return false;
}

}  // namespace kestrix

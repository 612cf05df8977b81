#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct xcb_connection_t;

namespace kestrix {

// A connection to the X server named by DISPLAY, for finding top-level windows by title.
class CX11Session {
  public:
    CX11Session();
    ~CX11Session();
    CX11Session(const CX11Session&) = delete;
    CX11Session& operator=(const CX11Session&) = delete;

    bool IsOpen() const { return m_connection != nullptr; }
    xcb_connection_t* Connection() const { return m_connection; }
    uint32_t Root() const { return m_root; }

    // Client windows of the desktop: the window manager's client list when it keeps one,
    // otherwise the children of the root and, one level down, of their frames.
    std::vector<uint32_t> TopLevelWindows();
    // The window's titles: _NET_WM_NAME and WM_NAME, each empty when not set.
    std::vector<std::string> Titles(uint32_t window);
    // The first top-level window whose whole title equals `title`, letter case ignored.
    std::optional<uint32_t> FindByTitle(std::string_view title);
    // Restores a minimised window, raises it and asks for it to become the active window.
    void RestoreAndRaise(uint32_t window);

  private:
    uint32_t Atom(const char* name);
    std::vector<uint32_t> Children(uint32_t window);

    xcb_connection_t* m_connection = nullptr;
    uint32_t m_root = 0;
};

// Equal when both texts have the same letters, whatever their case (ASCII).
bool SameTitleIgnoringCase(std::string_view a, std::string_view b);

}  // namespace kestrix

#pragma once

// For the Win32 files of the platform layer: the system speaks UTF-16, the rest of the program
// UTF-8, and the system's error numbers are told to the rest as the errno values they mean.

#include <windows.h>

#include <string>
#include <vector>

namespace kestrix::platform::win32 {

std::wstring Wide(const std::string& utf8);
std::string Utf8(const std::wstring& wide);
std::string Utf8(const wchar_t* wide, size_t length);

// The errno value closest to a GetLastError() value (EIO when there is none).
int ErrnoOf(DWORD error);

// The security id of the user a process runs as (its token's user), empty when it cannot be
// read (a process of another user that this one may not query).
std::vector<BYTE> UserSidOf(HANDLE process);

// Closes a handle when it goes.
class Handle {
  public:
    Handle() = default;
    explicit Handle(HANDLE h) : h_(h) {}
    ~Handle() { Close(); }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    Handle(Handle&& other) noexcept : h_(other.Release()) {}
    Handle& operator=(Handle&& other) noexcept {
        if (this != &other) {
            Close();
            h_ = other.Release();
        }
        return *this;
    }
    HANDLE get() const { return h_; }
    bool valid() const { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }
    HANDLE Release() {
        HANDLE h = h_;
        h_ = INVALID_HANDLE_VALUE;
        return h;
    }
    void Close() {
        if (valid()) CloseHandle(h_);
        h_ = INVALID_HANDLE_VALUE;
    }

  private:
    HANDLE h_ = INVALID_HANDLE_VALUE;
};

}  // namespace kestrix::platform::win32

#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "core/device/DeviceKinds.h"

namespace kestrix {

// Which protocol family last answered for a handheld (keyed by platform::UsbDeviceKey), so that
// identification asks that family first next time instead of going through the whole order.
//
// Kept in the user's state folder ($XDG_STATE_HOME/kestrix, else ~/.local/state/kestrix) as
// "families", one "<key> <kind>" a line. The file is only a hint: lines that cannot be read are
// skipped, and a wrong entry costs one unanswered question before it is corrected. Each change
// is merged into what is on disk (another program may have learnt something meanwhile) and
// written to a new file that replaces the old one, so a crash never leaves half a file.
// Thread-safe.
// Every thread of the program and the order locks are taken in: docs/threads.md.
class FamilyMemory {
  public:
    static constexpr const char* kFileName = "families";

    // `path` empty: nothing is remembered.
    explicit FamilyMemory(std::string path);

    // The file in the user's state folder; empty when neither $XDG_STATE_HOME nor $HOME is set.
    static std::string DefaultPath();

    std::optional<ProtocolKind> Recall(const std::string& key);
    // Stores `kind` for `key`; writes the file only when that changes something.
    void Remember(const std::string& key, ProtocolKind kind);

    const std::string& path() const { return path_; }

  private:
    using Entries = std::map<std::string, ProtocolKind>;
    Entries ReadFile() const;
    bool WriteFile(const Entries& entries) const;

    std::string path_;
    std::mutex mutex_;
    bool loaded_ = false;
    Entries entries_;
};

}  // namespace kestrix

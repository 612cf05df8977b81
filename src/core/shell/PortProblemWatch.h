#pragma once

#include <functional>
#include <memory>
#include <string>

namespace kestrix {

// Why a handheld's port would not open, as the user is told it.
struct PortProblemNote {
    std::string key;   // the port's node and the problem: the same problem again has this key
    std::string text;  // the sentence that says what to do
};

// Hears of every port that fails to open for a reason the user can mend (no permission, held
// by another program), from the moment it is made until it goes. `listener` runs on the
// thread that met the problem (a scan's), so it must not wait for a window; once the
// destructor has returned it runs no more.
// Every thread of the program and the order locks are taken in: docs/threads.md.
class PortProblemWatch {
  public:
    using Listener = std::function<void(const PortProblemNote& note)>;
    explicit PortProblemWatch(Listener listener);
    ~PortProblemWatch();
    PortProblemWatch(const PortProblemWatch&) = delete;
    PortProblemWatch& operator=(const PortProblemWatch&) = delete;

  private:
    struct Subscription;
    std::unique_ptr<Subscription> m_subscription;
};

}  // namespace kestrix

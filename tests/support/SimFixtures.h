#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "TempDir.h"
#include "core/platform/PortMap.h"
#include "sim/lib/PtyLink.h"
#include "sim/lib/SimDevice.h"
#include "sim/lib/SimLink.h"

namespace kestrix::test {

using Bytes = std::vector<uint8_t>;

// How the fixtures plug a simulated handheld in: as a port inside the test's own process (every
// platform), or on a pseudo-terminal behind a port-map link (Linux), for the cases that need a
// real terminal: the line's settings as a driver holds them, links in the folder, processes
// other than the test's.
enum class SimLinkKind { InProcess, Pty };
// In-process, unless KESTRIX_TEST_LINK=pty asks for pseudo-terminals everywhere (Linux), which
// runs the same tests end to end through the terminal driver.
SimLinkKind DefaultLinkKind();
std::unique_ptr<sim::SimLink> MakeLink(SimLinkKind kind, std::shared_ptr<sim::SimDevice> device,
                                       sim::SimLink::Options options);

// Points the process-wide port map at a private, empty sysfs and a fresh port-map folder, so a
// test sees only the handhelds it plugs in itself.
class PortMapFixture : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    // Plugs `device` in as COM<number> (a link of `linkKind_`) and returns its link (stopped
    // with the fixture).
    sim::SimLink& Plug(std::shared_ptr<sim::SimDevice> device, int number,
                       platform::PortMap::Group group = platform::PortMap::Group::Cdc,
                       uint32_t baud = 0, bool record = false);
    // Pulls COM<number> out from under whatever holds it: the port leaves the port map; its
    // link hangs up too when it is in-process (a pseudo-terminal stays open, only its link in
    // the folder goes).
    void Pull(int number);

    TempDir dir_;
    std::string folder_;
    std::string sysfs_;
    // A test that needs a real terminal sets Pty before it plugs anything in.
    SimLinkKind linkKind_ = DefaultLinkKind();
    std::vector<std::unique_ptr<sim::SimLink>> links_;
};

// For the tests that need the pseudo-terminal link whatever the default.
class PtyPortMapFixture : public PortMapFixture {
  protected:
    PtyPortMapFixture() { linkKind_ = SimLinkKind::Pty; }
};

// A device that answers each host write (a frame, once the input goes quiet) with the next
// reply of its script, and records the frames. An empty reply answers nothing.
class ScriptedDevice : public sim::SimDevice {
  public:
    explicit ScriptedDevice(std::vector<Bytes> replies = {})
        : script_(replies.begin(), replies.end()) {}
    void Feed(const uint8_t* data, size_t size, sim::DeviceLink& link) override;
    void OnIdle(sim::DeviceLink& link) override;
    bool WantsIdle() const override { return !pending_.empty(); }

    void Push(Bytes reply);
    // A reply that goes out in pieces, cut after the given byte counts, `gapMs` apart.
    void Push(Bytes reply, std::vector<size_t> cuts, int gapMs);
    std::vector<Bytes> Frames() const;

  private:
    struct Reply {
        Bytes bytes;
        std::vector<size_t> cuts;
        int gapMs = 0;
    };
    mutable std::mutex mutex_;
    std::deque<Reply> script_;
    Bytes pending_;
    std::vector<Bytes> frames_;
};

// A handheld that hears every byte the host sends and never answers.
class SilentDevice : public sim::SimDevice {
  public:
    void Feed(const uint8_t* data, size_t size, sim::DeviceLink&) override;

    // Runs `hook` on the device's thread once the `n`th question has come, before it counts as
    // asked (a test cancels or hides while that question waits for its reply). Set before the
    // host asks.
    void OnQuestion(int n, std::function<void()> hook);
    void OnFirstQuestion(std::function<void()> hook) { OnQuestion(1, std::move(hook)); }
    // The questions heard: every family's frame starts with 0xAA 0x55.
    int Questions() const;
    // Waits (up to `ms`) until the host has sent something and the hook has run.
    bool WaitAsked(int ms) const;

  private:
    mutable std::mutex mutex_;
    mutable std::condition_variable askedChanged_;
    Bytes bytes_;
    bool asked_ = false;
    int hookAt_ = 1;
    std::function<void()> hook_;

    int QuestionsLocked() const;
};

Bytes StatusReply(uint8_t status, size_t length = 6);

// A fault text of the simulator, parsed (a test failure when it does not parse).
sim::Faults ParseFaults(const std::string& text);

// "split:<command>@<i>=<gapMs>/<at(i)>" for the first `count` answers to `command`: each cut
// after byte at(i).
std::string SplitEach(const std::string& command, int count, int gapMs,
                      const std::function<int(int)>& at);

}  // namespace kestrix::test

/*
 * Builds the simulated-handheld plumbing the tests share. PortMapFixture gives each test a private
 * sysfs and port-map folder, plugs devices in through links from MakeLink (kind from
 * DefaultLinkKind unless the test changes `linkKind_`), and can pull a port again; every link it
 * plugged is stopped in TearDown. ScriptedDevice gathers host bytes until its link goes idle,
 * records them as one frame and answers with the next scripted reply, whole or in timed pieces.
 * SilentDevice only records bytes, counts questions by their two-byte start and can run a hook at
 * the nth. Small helpers build status replies and fault texts.
 */
#include "SimFixtures.h"

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <thread>
#include <utility>

#include "core/platform/InProcessPort.h"
#include "sim/lib/InProcessLink.h"
#ifdef __linux__
#include "sim/lib/PtyLink.h"
#endif

namespace kestrix::test {

SimLinkKind DefaultLinkKind() {
#ifdef __linux__
    const char* env = std::getenv("KESTRIX_TEST_LINK");
    // Only the exact value "pty" switches; any other value or an unset variable keeps in-process
    // links.
    if (env && std::string(env) == "pty") return SimLinkKind::Pty;
#endif
    return SimLinkKind::InProcess;
}

std::unique_ptr<sim::SimLink> MakeLink(SimLinkKind kind, std::shared_ptr<sim::SimDevice> device,
                                       sim::SimLink::Options options) {
#ifdef __linux__
    // Off Linux a Pty request also falls through to an in-process link.
    if (kind == SimLinkKind::Pty)
        return std::make_unique<sim::PtyLink>(std::move(device), std::move(options));
#endif
    return std::make_unique<sim::InProcessLink>(std::move(device), std::move(options));
}

void PortMapFixture::SetUp() {
    folder_ = (dir_ / "ports").string();
    sysfs_ = (dir_ / "sys").string();
    std::filesystem::create_directories(sysfs_);
    std::string error;
    // ASSERT leaves SetUp at once on failure, so the port map is not repointed at a folder that
    // does not exist.
    ASSERT_TRUE(platform::PortMap::EnsureFolder(folder_, &error)) << error;
    platform::PortMap::SetCurrent(sysfs_, folder_);
    // What identification learns goes to this test's own state folder, not the user's.
    setenv("XDG_STATE_HOME", (dir_ / "state").string().c_str(), 1);
}

void PortMapFixture::TearDown() {
    // Each link is stopped before any is destroyed.
    for (auto& link : links_) link->Stop();
    links_.clear();
}

sim::SimLink& PortMapFixture::Plug(std::shared_ptr<sim::SimDevice> device, int number,
                                   platform::PortMap::Group group, uint32_t baud, bool record) {
    sim::PtyLink::Options options;
    options.folder = folder_;
    options.comNumber = number;
    options.group = group;
    options.baud = baud;
    options.recordInput = record;
    links_.push_back(MakeLink(linkKind_, std::move(device), options));
    std::string error;
    // EXPECT rather than ASSERT, so a failed start is reported but the link is still returned to
    // the caller.
    EXPECT_TRUE(links_.back()->Start(&error)) << error;
    return *links_.back();
}

void PortMapFixture::Pull(int number) {
    const std::string com = "COM" + std::to_string(number);
    for (auto& link : links_) {
        if (link->ComName() != com || !link->Plugged()) continue;
        // An in-process port is hung up and dropped from the map by the unplug alone, so the
        // folder is left as it is.
        if (platform::InProcessPorts::IsNode(link->DevNode())) {
            platform::InProcessPorts::Unplug(platform::InProcessPorts::Find(link->DevNode()));
            return;
        }
    }
    std::error_code ec;
    // Otherwise the name is removed from both group folders, errors ignored; Pull(7) removes
    // `<folder>/cdc/COM7` and `<folder>/vcp/COM7`.
    for (const char* group : {"cdc", "vcp"})
        std::filesystem::remove(std::filesystem::path(folder_) / group / com, ec);
}

void SilentDevice::Feed(const uint8_t* data, size_t size, sim::DeviceLink&) {
    std::function<void()> hook;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        bytes_.insert(bytes_.end(), data, data + size);
        // exchange empties `hook_`, so the hook runs at most once, on the first feed that brings
        // the count to `hookAt_`.
        if (hook_ && QuestionsLocked() >= hookAt_) hook = std::exchange(hook_, nullptr);
    }
    // Outside the lock: the hook may wait on the host, which may ask for Questions.
    if (hook) hook();
    std::lock_guard<std::mutex> lock(mutex_);
    // Set on every feed, hook or not, so a waiter wakes once the host has sent anything and a due
    // hook has returned.
    asked_ = true;
    askedChanged_.notify_all();
}

void SilentDevice::OnQuestion(int n, std::function<void()> hook) {
    std::lock_guard<std::mutex> lock(mutex_);
    hookAt_ = n;
    hook_ = std::move(hook);
}

int SilentDevice::Questions() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return QuestionsLocked();
}

int SilentDevice::QuestionsLocked() const {
    int n = 0;
    // Pairs are counted over all bytes kept, so a pair split across two feeds still counts; AA 55
    // AA 55 gives 2.
    for (size_t i = 0; i + 1 < bytes_.size(); ++i) n += bytes_[i] == 0xAA && bytes_[i + 1] == 0x55;
    return n;
}

bool SilentDevice::WaitAsked(int ms) const {
    std::unique_lock<std::mutex> lock(mutex_);
    // False when `ms` passes with nothing sent.
    return askedChanged_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return asked_; });
}

void ScriptedDevice::Feed(const uint8_t* data, size_t size, sim::DeviceLink&) {
    std::lock_guard<std::mutex> lock(mutex_);
    pending_.insert(pending_.end(), data, data + size);
}

void ScriptedDevice::OnIdle(sim::DeviceLink& link) {
    Reply reply;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Everything fed since the last idle becomes one frame; clear() is needed because a
        // moved-from vector's contents are unspecified.
        frames_.push_back(std::move(pending_));
        pending_.clear();
        // With the script used up, the frame is still recorded but nothing is answered.
        if (script_.empty()) return;
        reply = std::move(script_.front());
        script_.pop_front();
    }
    size_t from = 0;
    for (size_t cut : reply.cuts) {
        // Cuts at or below the previous one, or at or past the end, are skipped; for 6 bytes with
        // cuts {2,4}, bytes 0-1, 2-3 and 4-5 go out `gapMs` apart.
        if (cut <= from || cut >= reply.bytes.size()) continue;
        link.Send(reply.bytes.data() + from, cut - from);
        std::this_thread::sleep_for(std::chrono::milliseconds(reply.gapMs));
        from = cut;
    }
    // An empty reply sends nothing at all.
    if (from < reply.bytes.size()) link.Send(reply.bytes.data() + from, reply.bytes.size() - from);
}

void ScriptedDevice::Push(Bytes reply) {
    Push(std::move(reply), {}, 0);
}

void ScriptedDevice::Push(Bytes reply, std::vector<size_t> cuts, int gapMs) {
    std::lock_guard<std::mutex> lock(mutex_);
    script_.push_back({std::move(reply), std::move(cuts), gapMs});
}

std::vector<Bytes> ScriptedDevice::Frames() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return frames_;
}

// Needs a length of at least 3; StatusReply(5) gives B4 96 05 00 00 00.
Bytes StatusReply(uint8_t status, size_t length) {
    Bytes reply(length, 0);
    reply[0] = 0xB4;
    reply[1] = 0x96;
    reply[2] = status;
    return reply;
}

sim::Faults ParseFaults(const std::string& text) {
    sim::Faults faults;
    std::string error;
    // A parse failure fails the test without stopping it and returns the faults as Parse left
    // them.
    EXPECT_TRUE(sim::Faults::Parse(text, faults, &error)) << error;
    return faults;
}

// SplitEach("r", 2, 5, i -> i + 1) gives "split:r@0=5/1,split:r@1=5/2"; a count of 0 gives an
// empty string.
std::string SplitEach(const std::string& command, int count, int gapMs,
                      const std::function<int(int)>& at) {
    std::string text;
    for (int i = 0; i < count; ++i) {
        if (!text.empty()) text += ",";
        text += "split:" + command + "@" + std::to_string(i) + "=" + std::to_string(gapMs) + "/" +
                std::to_string(at(i));
    }
    return text;
}

}  // namespace kestrix::test

// The name question identification and the family pages share, asked of simulated handhelds.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <vector>

#include "SimFixtures.h"
#include "core/device/ProductFactory.h"
#include "core/packages/ConfigHelper.h"
#include "core/shell/TraceLog.h"
#include "core/workflows/NameProbe.h"
#include "core/workflows/PortIdentify.h"
#include "sim/lib/FirstGenDevice.h"
#include "sim/lib/NewGenDevice.h"

namespace kestrix::test {
namespace {

std::shared_ptr<sim::SimDevice> NewGen(const std::string& ident, const std::string& faults = "") {
    sim::Faults f;
    std::string error;
    EXPECT_TRUE(sim::Faults::Parse(faults, f, &error)) << error;
    sim::NewGenDevice::Options o;
    o.ident = ident;
    return std::make_shared<sim::NewGenDevice>(o, f);
}

class NameProbeTest : public PortMapFixture {};

TEST_F(NameProbeTest, WhatEachPortAnswers) {
    Plug(std::make_shared<sim::FirstGenDevice>(sim::FirstGenDevice::Options{"RK110", 0}), 3);
    Plug(NewGen("RK140|1"), 4);
    struct Case {
        const char* name;
        ProtocolKind family;
        int port;
        bool quick;
        bool created, opened;
        int answer;
        const char* reported;
        const char* model;
    };
    const Case cases[] = {
        {"first generation", ProtocolKind::FirstGeneration, 3, false, true, true, 1, "RK110",
         "RK110"},
        {"new generation, suffix cut", ProtocolKind::NewGeneration, 4, false, true, true, 1,
         "RK140|1", "RK140"},
        {"new generation, quick", ProtocolKind::NewGeneration, 4, true, true, true, 1, "RK140|1",
         "RK140"},
        {"nothing plugged", ProtocolKind::NewGeneration, 9, false, true, false, 0, "", ""},
        {"no port", ProtocolKind::NewGeneration, -1, false, false, false, 0, "", ""},
        {"no such family", static_cast<ProtocolKind>(99), 4, false, false, false, 0, "", ""},
    };
    for (const Case& c : cases) {
        NameProbe probe;
        const DevNameProbe got =
            c.quick ? probe.AskWithin(c.family, c.port, 100) : probe.Ask(c.family, c.port);
        EXPECT_EQ(got.port, c.port) << c.name;
        EXPECT_EQ(got.created, c.created) << c.name;
        EXPECT_EQ(got.opened, c.opened) << c.name;
        EXPECT_EQ(got.answer, c.answer) << c.name;
        EXPECT_EQ(got.reported, c.reported) << c.name;
        EXPECT_EQ(got.name, c.model) << c.name;
    }
}

// A handheld that missed the first question (all its attempts) is asked once more after the
// pause, and its answer is taken.
TEST_F(NameProbeTest, ANameThatDidNotComeIsAskedOnceMore) {
    Plug(NewGen("RK140|1", "drop:11@0,drop:11@1,drop:11@2"), 4);
    NameProbe probe;
    const DevNameProbe got = probe.Ask(ProtocolKind::NewGeneration, 4);
    EXPECT_EQ(got.answer, 1);
    EXPECT_EQ(got.name, "RK140");
}

// A cancel while the handheld is being asked ends the question at once: neither the question's
// own attempts nor the retry after the pause follow, and the port is let go. A probe cancelled
// before it asks opens nothing.
TEST_F(NameProbeTest, ACancelEndsTheQuestionAndAsksNothingMore) {
    auto silent = std::make_shared<SilentDevice>();
    Plug(silent, 3);
    NameProbe probe;
    silent->OnFirstQuestion([&probe] { probe.Cancel(); });
    const DevNameProbe got = probe.Ask(ProtocolKind::NewGeneration, 3);
    EXPECT_TRUE(got.opened);
    EXPECT_NE(got.answer, 1);
    EXPECT_EQ(silent->Questions(), 1);
    EXPECT_TRUE(probe.Cancelled());

    const DevNameProbe again = probe.Ask(ProtocolKind::NewGeneration, 3);
    EXPECT_FALSE(again.opened);
    EXPECT_EQ(silent->Questions(), 1);
    // The port was closed: another device object opens it.
    auto other = CProductFactory::Create(ProtocolKind::NewGeneration);
    EXPECT_TRUE(other->OpenPort(3));
    other->ClosePort();
}

// Identification's cancel reaches the question it is asking: cancelled while a silent port is
// asked with the described waits, the question ends there (no further attempt, no retry after
// the pause) and the port is reported unanswered.
TEST_F(NameProbeTest, AnIdentificationCancelledMidQuestionAsksNothingMore) {
    auto silent = std::make_shared<SilentDevice>();
    Plug(silent, 3);
    CTraceLog trace(CTraceLog::Clock{}, dir_.str());
    CConfigHelper catalogue(&trace);
    PortIdentifier identify(catalogue,
                            {.trace = &trace, .productFamily = ProtocolKind::NewGeneration});
    // The first question is the quick one; the second opens the described waits.
    silent->OnQuestion(2, [&identify] { identify.Cancel(); });
    identify.Start({"COM3"});
    ASSERT_TRUE(identify.Wait(60000));
    EXPECT_EQ(silent->Questions(), 2);
    ASSERT_EQ(identify.Results().size(), 1u);
    EXPECT_FALSE(identify.Results()[0].answered);
}

// A page's check: the first port plugged is found and asked on the check's own thread; a check
// abandoned while its handheld is asked lets the port go and reports nothing afterwards.
TEST_F(NameProbeTest, ACheckReportsUntilItIsAbandoned) {
    Plug(NewGen("RK140|1"), 4);
    std::mutex m;
    std::condition_variable cv;
    std::optional<DevNameProbe> got;
    {
        NameCheck check(ProtocolKind::NewGeneration, -1, true, [&](const DevNameProbe& answer) {
            std::lock_guard<std::mutex> lock(m);
            got = answer;
            cv.notify_all();
        });
        std::unique_lock<std::mutex> lock(m);
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return got.has_value(); }));
    }
    EXPECT_EQ(got->port, 4);
    EXPECT_EQ(got->name, "RK140");

    auto silent = std::make_shared<SilentDevice>();
    Plug(silent, 3);
    bool reported = false;
    NameCheck check(ProtocolKind::NewGeneration, 3, false,
                    [&](const DevNameProbe&) { reported = true; });
    ASSERT_TRUE(silent->WaitAsked(30000));
    check.Abandon();
    EXPECT_FALSE(reported);
    auto other = CProductFactory::Create(ProtocolKind::NewGeneration);
    EXPECT_TRUE(other->OpenPort(3));
    other->ClosePort();
}

}  // namespace
}  // namespace kestrix::test

#pragma once

#include "core/device/STM32DevNew.h"

namespace kestrix {

// The programmer and its relatives (protocol kind 2): the new-generation protocol with the
// programmer's rules. It is found by its programmer code rather than by a catalogue name,
// reopens its port by number rather than searching again, erases and writes with its own
// time-outs, and has neither an ID table nor region selection.
class CSTM32DevKora : public CSTM32DevNew {
  public:
    CSTM32DevKora();
    ~CSTM32DevKora() override;

    // Reports its region table, checks the written image (an image it already holds passes too)
    // and is restarted into its loader after the upgrade; it takes no time stamp.
    DeviceCapabilities Capabilities() const override;

    bool OpenPort(int portNumber) override;
    // No ID table: true, nothing sent.
    bool ReadIdTable(std::array<std::string, 7>& texts) override;
    // Breaks off first (as a cancel does), so an operation running on another thread stops.
    bool ClosePort() override;
    // No region selection: accepted, nothing sent.
    int SelectRegion() override;

  protected:
    // Writes only what is left of the frame after a short write.
    int SendBytes(const uint8_t* data, uint32_t length) override;
    Verdict JudgeModel(const std::string& wantedName, const std::string& model) override;
    // Ends the break-off of the search's own ClosePort; a cancel of the run stays.
    void OnProbePortOpened() override { FollowRunCancel(); }
    // A programmer still in its application answers with another model: the restart into its
    // loader that follows must reach it there.
    void OnOtherModel(int32_t port) override { reopenPort_ = port; }
    void Reconnect() override;

  private:
    // The programmer's loader clears its queues at other moments and erases and writes with its
    // own time-outs.
    static Rules ProgrammerRules();

    // The port to reopen: PortNumber is -1 after a reopen that failed, while the handheld is
    // still restarting, and the next exchange must try the same port again; and after
    // FindDevice found only other models, the port of the last that answered.
    int32_t reopenPort_ = -1;
};

}  // namespace kestrix

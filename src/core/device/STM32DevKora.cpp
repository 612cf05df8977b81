/*
 * Adapts the new-generation device to the programmer. ProgrammerRules changes the default rules
 * handed to the base constructor, so the base class's exchanges clear queues, pause and time out
 * as the programmer's loader needs. reopenPort_ lets Reconnect reopen a port by number instead of
 * searching again: OpenPort records it, OnOtherModel sets it during FindDevice, and Reconnect
 * prefers the current PortNumber when there is one. Model judgement accepts any model that
 * contains the programmer code.
 */
#include "core/device/STM32DevKora.h"

namespace kestrix {

using namespace newgen;

CSTM32DevNew::Rules CSTM32DevKora::ProgrammerRules() {
    Rules rules = DefaultRules();
    rules.nameReadPause = kPauseAfterSend;
    rules.nameReadClearsEachAttempt = false;
    rules.eraseClearsQueues = false;
    rules.eraseTimeout = kProgrammerEraseTimeout;
    rules.blockTimeout = kProgrammerBlockTimeout;
    rules.restartClearsQueues = false;
    rules.waitReadyClearsQueues = true;
    rules.waitReadyPause = kNoPause;
    return rules;
}

CSTM32DevKora::CSTM32DevKora() : CSTM32DevNew(ProgrammerRules()) {
    Port.Tap().SetFamily("programmer");
}

DeviceCapabilities CSTM32DevKora::Capabilities() const {
    return {
        .regionTable = true,
        .imageCheck = true,
        .restartAfterUpgrade = true,
        .eraseDone = result::kAccepted,
        .checkPassed = {result::kAccepted, programmer::result::kCheckAlreadyCurrent},
    };
}

CSTM32DevKora::~CSTM32DevKora() {
    Port.Close();
}

bool CSTM32DevKora::OpenPort(int portNumber) {
    // Closing here must not raise the cancel flag as ClosePort does; opening ends the break-off
    // of an earlier ClosePort, never a cancel the run asked for.
    if (Port.IsOpen()) Port.Close();
    FollowRunCancel();
    if (!OpenNumbered(portNumber)) return false;
    reopenPort_ = portNumber;
    return true;
}

bool CSTM32DevKora::ClosePort() {
    BreakOff();
    Port.Close();
    return true;
}

bool CSTM32DevKora::ReadIdTable(std::array<std::string, 7>&) {
    return true;
}
int CSTM32DevKora::SelectRegion() {
    return result::kAccepted;
}

int CSTM32DevKora::SendBytes(const uint8_t* data, uint32_t length) {
    // An empty frame counts as sent (1) without touching the port, so Exchange goes on to receive
    // instead of retrying or reading it as a cancel.
    if (length < 1) return 1;
    return SendBytesImpl(data, length, /*resumeFromRemainder=*/true);
}

CSTM32DevNew::Verdict CSTM32DevKora::JudgeModel(const std::string&, const std::string& model) {
    // Unlike ModelMatches, the wanted name plays no part here, and the name stored is the model
    // the device reported.
    if (model.find(kProgrammerCode) == std::string::npos) return Verdict::TryNext;
    devName_ = model;
    return Verdict::Match;
}

void CSTM32DevKora::Reconnect() {
    // OpenNumbered sets PortNumber to -1 before opening, so after a failed reopen the last port
    // tried is kept and tried again.
    if (portNumber_ >= 0) reopenPort_ = portNumber_;
    OpenPort(reopenPort_);
}

}  // namespace kestrix

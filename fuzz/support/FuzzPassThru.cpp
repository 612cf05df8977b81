// A pass-through library for the OBD fuzz target, loaded by the program's own loader through
// dlopen: it answers every call as a working interface would, and hands out the messages of a
// script the target sets before each run, status, count, flags and sizes as the script says.
#include <algorithm>
#include <cstring>
#include <vector>

#include "core/device/passthru/J2534.h"

using namespace kestrix::j2534;

namespace {

struct Script {
    const uint8_t* data = nullptr;
    size_t size = 0;
    void (*wait)(uint32_t ms) = nullptr;  // the target's clock: a read that waits moves it on
};
Script g_script;

bool Take(size_t n, const uint8_t*& at) {
    if (g_script.size < n) return false;
    at = g_script.data;
    g_script.data += n;
    g_script.size -= n;
    return true;
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) void KestrixFuzzPassThruScript(const uint8_t* data,
                                                                      size_t size,
                                                                      void (*wait)(uint32_t ms)) {
    g_script = {data, size, wait};
}

#define KX_EXPORT __attribute__((visibility("default")))

KX_EXPORT Status PassThruOpen(void*, Id* deviceId) {
    *deviceId = 1;
    return kNoError;
}
KX_EXPORT Status PassThruClose(Id) {
    return kNoError;
}
KX_EXPORT Status PassThruConnect(Id, Id, uint32_t, uint32_t, Id* channelId) {
    *channelId = 2;
    return kNoError;
}
KX_EXPORT Status PassThruDisconnect(Id) {
    return kNoError;
}

// Each read takes a record from the script: a control byte (low 2 bits: no error, buffer empty,
// time-out, failure; bit 2: report two messages for one asked; bit 3: an empty answer comes at
// once instead of after the time-out), the receive status, the data size (2 bytes, any value),
// then as many data bytes as the size says or the script has left. With the script read to its
// end, every read waits out its time-out and finds nothing, as an interface on a quiet bus.
KX_EXPORT Status PassThruReadMsgs(Id, PassThruMsg* msgs, uint32_t* numMsgs, uint32_t timeoutMs) {
    const uint8_t* head = nullptr;
    if (!Take(4, head)) {
        *numMsgs = 0;
        if (g_script.wait) g_script.wait(timeoutMs);
        return kErrBufferEmpty;
    }
    static constexpr Status kOutcomes[] = {kNoError, kErrBufferEmpty, kErrTimeout, kErrFailed};
    const Status status = kOutcomes[head[0] & 3];
    const uint32_t dataSize = static_cast<uint32_t>(head[2] | head[3] << 8);
    const uint8_t* bytes = nullptr;
    const size_t present = std::min<size_t>({dataSize, g_script.size, kMaxDataSize});
    Take(present, bytes);
    if (status != kNoError) {
        *numMsgs = 0;
        if (status != kErrFailed && !(head[0] & 8) && g_script.wait) g_script.wait(timeoutMs);
        return status;
    }
    std::memset(&msgs[0], 0, sizeof msgs[0]);
    msgs[0].ProtocolID = kProtocolIso15765;
    msgs[0].RxStatus = head[1];
    msgs[0].DataSize = dataSize;
    if (present) std::memcpy(msgs[0].Data, bytes, present);
    // A library may claim more messages than it was asked for (it writes only the one).
    *numMsgs = (head[0] & 4) ? 2 : 1;
    return kNoError;
}
KX_EXPORT Status PassThruWriteMsgs(Id, PassThruMsg*, uint32_t*, uint32_t) {
    return kNoError;
}
KX_EXPORT Status PassThruStartPeriodicMsg(Id, PassThruMsg*, Id* msgId, uint32_t) {
    *msgId = 3;
    return kNoError;
}
KX_EXPORT Status PassThruStopPeriodicMsg(Id, Id) {
    return kNoError;
}
KX_EXPORT Status PassThruStartMsgFilter(Id, uint32_t, PassThruMsg*, PassThruMsg*, PassThruMsg*,
                                        Id* filterId) {
    *filterId = 4;
    return kNoError;
}
KX_EXPORT Status PassThruStopMsgFilter(Id, Id) {
    return kNoError;
}
KX_EXPORT Status PassThruSetProgrammingVoltage(Id, uint32_t, uint32_t) {
    return kNoError;
}
KX_EXPORT Status PassThruReadVersion(Id, char* firmwareVersion, char* dllVersion,
                                     char* apiVersion) {
    std::strcpy(firmwareVersion, "1.0");
    std::strcpy(dllVersion, "1.0");
    std::strcpy(apiVersion, "04.04");
    return kNoError;
}
KX_EXPORT Status PassThruGetLastError(char* description) {
    std::strcpy(description, "");
    return kNoError;
}
KX_EXPORT Status PassThruIoctl(Id, Id, void*, void*) {
    return kNoError;
}
KX_EXPORT Status PassThruLoadData(Id, void*, uint32_t) {
    return kNoError;
}

}  // extern "C"

// A pass-through library that lacks "PassThruStartMsgFilter" and "PassThruIoctl": the host
// must refuse it as a whole and name the first missing entry point. Every present entry point
// answers "no error", so a host that called through anyway would be caught.

#include <cstdint>

#define KESTRIX_EXPORT extern "C" __attribute__((visibility("default")))

KESTRIX_EXPORT int32_t PassThruOpen(void*, uint32_t* id) {
    return (*id = 1), 0;
}
KESTRIX_EXPORT int32_t PassThruClose(uint32_t) {
    return 0;
}
KESTRIX_EXPORT int32_t PassThruConnect(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t* id) {
    return (*id = 1), 0;
}
KESTRIX_EXPORT int32_t PassThruDisconnect(uint32_t) {
    return 0;
}
KESTRIX_EXPORT int32_t PassThruReadMsgs(uint32_t, void*, uint32_t*, uint32_t) {
    return 0;
}
KESTRIX_EXPORT int32_t PassThruWriteMsgs(uint32_t, void*, uint32_t*, uint32_t) {
    return 0;
}
KESTRIX_EXPORT int32_t PassThruStartPeriodicMsg(uint32_t, void*, uint32_t*, uint32_t) {
    return 0;
}
KESTRIX_EXPORT int32_t PassThruStopPeriodicMsg(uint32_t, uint32_t) {
    return 0;
}
KESTRIX_EXPORT int32_t PassThruStopMsgFilter(uint32_t, uint32_t) {
    return 0;
}
KESTRIX_EXPORT int32_t PassThruSetProgrammingVoltage(uint32_t, uint32_t, uint32_t) {
    return 0;
}
KESTRIX_EXPORT int32_t PassThruReadVersion(uint32_t, char*, char*, char*) {
    return 0;
}
KESTRIX_EXPORT int32_t PassThruGetLastError(char*) {
    return 0;
}
KESTRIX_EXPORT int32_t PassThruLoadData(uint32_t, void*, uint32_t) {
    return 0;
}

#pragma once

// The C interface of a pass-through (J2534) library as this program calls it: the message
// record, the entry points it resolves and the constants it relies on, written from the
// standard's published values. Our simulated library includes this file too, so both sides of
// the boundary share one definition.
//
// The standard's "unsigned long" and "long" are 32-bit on the platform the standard was written
// for; a library for this program uses 32-bit fields in the same places, so the record keeps
// its layout on 64-bit Linux. A library built with the LP64 "unsigned long" of 64-bit Linux has
// 64-bit fields instead; CPassThru tells it apart at its first open and refuses it. Our
// simulated library is also built that way (KESTRIX_J2534_LP64_FIELDS) to stand for one.

#include <cstddef>
#include <cstdint>
#include <iterator>

namespace kestrix::j2534 {

#ifdef KESTRIX_J2534_LP64_FIELDS
using Status = long;
using Id = unsigned long;
using Field = unsigned long;
#else
using Status = int32_t;  // a library function's result; kNoError on success
using Id = uint32_t;     // device, channel, filter, message and ioctl identifiers
using Field = uint32_t;  // every other "unsigned long" of the standard: flags, sizes, counts
#endif

inline constexpr size_t kMaxDataSize = 4128;

// The standard's message record; for ISO 15765 the first four data bytes are the CAN
// identifier, most significant byte first.
struct PassThruMsg {
    Field ProtocolID;
    Field RxStatus;
    Field TxFlags;
    Field Timestamp;
    Field DataSize;
    Field ExtraDataIndex;
    uint8_t Data[kMaxDataSize];
};

// Protocols.
inline constexpr Id kProtocolIso15765 = 6;

// Filter types.
inline constexpr Field kFlowControlFilter = 3;

// Receive-status bits of a received message.
inline constexpr Field kRxTxMsgType = 0x01;     // an echo of a message we sent
inline constexpr Field kRxFirstFrame = 0x02;    // ISO 15765: a multi-frame message started
inline constexpr Field kRxTxIndication = 0x08;  // a message we sent has left the interface

// Status codes.
inline constexpr Status kNoError = 0x00;
inline constexpr Status kErrNotSupported = 0x01;
inline constexpr Status kErrInvalidChannelId = 0x02;
inline constexpr Status kErrInvalidProtocolId = 0x03;
inline constexpr Status kErrNullParameter = 0x04;
inline constexpr Status kErrFailed = 0x07;
inline constexpr Status kErrDeviceNotConnected = 0x08;
inline constexpr Status kErrTimeout = 0x09;
inline constexpr Status kErrInvalidMsg = 0x0A;
inline constexpr Status kErrExceededLimit = 0x0C;
inline constexpr Status kErrDeviceInUse = 0x0E;
inline constexpr Status kErrInvalidIoctlId = 0x0F;
inline constexpr Status kErrBufferEmpty = 0x10;
inline constexpr Status kErrInvalidFilterId = 0x16;
inline constexpr Status kErrNoFlowControl = 0x17;
inline constexpr Status kErrInvalidBaudrate = 0x19;
inline constexpr Status kErrInvalidDeviceId = 0x1A;  // 26

// Ioctl identifiers from here on belong to the library's maker.
inline constexpr Id kIoctlMakerSpecificBase = 0x10000;

// The pass-through library's entry points use the system's own calling convention: WINAPI on
// Windows (where the library's header comes from), nothing elsewhere.
#ifndef WINAPI
#ifdef _WIN32
#define WINAPI __stdcall
#else
#define WINAPI
#endif
#endif

// Entry points, in the order they are resolved. The first fifteen are required.
extern "C" {
using PassThruOpenFn = Status(WINAPI*)(void* name, Id* deviceId);
using PassThruCloseFn = Status(WINAPI*)(Id deviceId);
using PassThruConnectFn = Status(WINAPI*)(Id deviceId, Id protocolId, Field flags, Field baudRate,
                                          Id* channelId);
using PassThruDisconnectFn = Status(WINAPI*)(Id channelId);
using PassThruReadMsgsFn = Status(WINAPI*)(Id channelId, PassThruMsg* msgs, Field* numMsgs,
                                           Field timeoutMs);
using PassThruWriteMsgsFn = Status(WINAPI*)(Id channelId, PassThruMsg* msgs, Field* numMsgs,
                                            Field timeoutMs);
using PassThruStartPeriodicMsgFn = Status(WINAPI*)(Id channelId, PassThruMsg* msg, Id* msgId,
                                                   Field intervalMs);
using PassThruStopPeriodicMsgFn = Status(WINAPI*)(Id channelId, Id msgId);
using PassThruStartMsgFilterFn = Status(WINAPI*)(Id channelId, Field filterType, PassThruMsg* mask,
                                                 PassThruMsg* pattern, PassThruMsg* flowControl,
                                                 Id* filterId);
using PassThruStopMsgFilterFn = Status(WINAPI*)(Id channelId, Id filterId);
using PassThruSetProgrammingVoltageFn = Status(WINAPI*)(Id deviceId, Field pin, Field millivolts);
using PassThruReadVersionFn = Status(WINAPI*)(Id deviceId, char* firmwareVersion, char* dllVersion,
                                              char* apiVersion);
using PassThruGetLastErrorFn = Status(WINAPI*)(char* description);
using PassThruIoctlFn = Status(WINAPI*)(Id channelId, Id ioctlId, void* input, void* output);
// A maker's extension; resolved because a complete library has it, never called here.
using PassThruLoadDataFn = Status(WINAPI*)(Id deviceId, void* data, Field size);
}

inline constexpr const char* kRequiredNames[] = {
    "PassThruOpen",
    "PassThruClose",
    "PassThruConnect",
    "PassThruDisconnect",
    "PassThruReadMsgs",
    "PassThruWriteMsgs",
    "PassThruStartPeriodicMsg",
    "PassThruStopPeriodicMsg",
    "PassThruStartMsgFilter",
    "PassThruStopMsgFilter",
    "PassThruSetProgrammingVoltage",
    "PassThruReadVersion",
    "PassThruGetLastError",
    "PassThruIoctl",
    "PassThruLoadData",
};
inline constexpr size_t kRequiredCount = std::size(kRequiredNames);

// Maker extensions looked up when present; this program never calls them.
inline constexpr const char* kOptionalNames[] = {
    "PassThru_Get_Factory_Cfg", "PassThru_Set_Factory_Cfg", "FactoryReadFaultCodes",
    "PassThruResetBoard",       "BrenvikReadVersion",       "PassThruKeepAlive",
};
inline constexpr size_t kOptionalCount = std::size(kOptionalNames);

// Positions of the required names above.
enum RequiredEntry : size_t {
    kOpen,
    kClose,
    kConnect,
    kDisconnect,
    kReadMsgs,
    kWriteMsgs,
    kStartPeriodicMsg,
    kStopPeriodicMsg,
    kStartMsgFilter,
    kStopMsgFilter,
    kSetProgrammingVoltage,
    kReadVersion,
    kGetLastError,
    kIoctl,
    kLoadData,
};
static_assert(kLoadData + 1 == kRequiredCount, "one position per required name");

}  // namespace kestrix::j2534

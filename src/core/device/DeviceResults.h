#pragma once

// The result codes of the device operations, named per family. The families answer alike
// only where these say so: the same number means different things in different families
// (a first-generation erase succeeds with 1, a new-generation one fails with it), so code that
// is not a family's own asks the device what it supports (CUsbDevInterface::Capabilities)
// rather than reading a family's number.

namespace kestrix {

// FindDevice, every family.
namespace find_result {
inline constexpr int kFound = 0;       // the port is left open
inline constexpr int kNoAnswer = 1;    // no port, or nothing answered
inline constexpr int kOtherModel = 2;  // a device answered but is another model
}  // namespace find_result

// ReadDevName, every family: anything else is a failure, in the family's own codes below.
namespace name_result {
inline constexpr int kRead = 1;
}  // namespace name_result

namespace firstgen::result {
// EnterUpgradeMode and EraseFlash (the status commands).
inline constexpr int kDone = 1;
inline constexpr int kFailed = -1;  // three attempts without the status
inline constexpr int kCancelled = 0;
// WriteFlashBlock.
inline constexpr int kBlockStored = 0;
inline constexpr int kBlockCancelled = 1;
inline constexpr int kBlockFailed = -1;
// ReadDevName: 0 when a primitive was cancelled or every attempt failed, and this when the
// cancel was seen at the start of an attempt.
inline constexpr int kNameCancelledAtStart = -1;
inline constexpr int kNameFailed = 0;
// The answers of the operations this loader does not have.
inline constexpr int kNoImageCheck = 1;    // CheckImage
inline constexpr int kNoLoaderSwitch = 1;  // SwitchToLoader
inline constexpr int kNothingToDo = 0;     // RestartToLoader, WaitLoaderReady, SelectRegion
}  // namespace firstgen::result

namespace newgen::result {
// Every operation answered by a status: the loader accepted.
inline constexpr int kAccepted = 0;
// EnterUpgradeMode: this loader has no upgrade mode; nothing is sent.
inline constexpr int kNoUpgradeMode = 0;
// EraseFlash.
inline constexpr int kEraseRefusedOrCancelled = 1;
inline constexpr int kEraseNoReply = -1;  // every attempt failed
// WriteFlashBlock, CheckImage and SelectRegion.
inline constexpr int kTransferCancelledAtStart = 1;
inline constexpr int kTransferFailed = -1;  // refused, cancelled during the exchange, no reply
// RestartToLoader, WaitLoaderReady and SwitchToLoader.
inline constexpr int kRestartCancelled = 1;
inline constexpr int kRestartFailed = -1;  // refused, or every attempt failed
// ReadDevName, besides name_result::kRead and a refusal's status byte (above 1).
inline constexpr int kNameCancelled = 0;
inline constexpr int kNameFailed = -1;
inline constexpr int kNameShortReply = -2;
}  // namespace newgen::result

namespace programmer::result {
// CheckImage: the programmer's loader already holds this image; the upgrade counts as done.
inline constexpr int kCheckAlreadyCurrent = 17;
}  // namespace programmer::result

}  // namespace kestrix

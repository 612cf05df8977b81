/*
 * Hands the handler to CPassThru, which reports pass-through library load failures through it.
 */
#include "core/workflows/PassThruNotices.h"

#include "core/device/PassThru.h"

namespace kestrix {

void SetPassThruLoadFailureHandler(PassThruLoadFailureHandler handler) {
    CPassThru::SetLoadFailureHandler(std::move(handler));
}

}  // namespace kestrix

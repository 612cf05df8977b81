#pragma once

#include <functional>
#include <string>

namespace kestrix {

// Who is told when the pass-through library cannot be loaded: `handler` gets the text and the
// caption of the notice, on whichever thread tried to load it (a worker's, often), so it must
// not wait for a window. An empty handler discards the notices.
using PassThruLoadFailureHandler =
    std::function<void(const std::string& text, const std::string& caption)>;
void SetPassThruLoadFailureHandler(PassThruLoadFailureHandler handler);

}  // namespace kestrix

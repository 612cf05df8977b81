#include "core/shell/PortProblemWatch.h"

#include "core/platform/PortDiagnosis.h"

namespace kestrix {

struct PortProblemWatch::Subscription {
    explicit Subscription(Listener listener)
        : subscription([listener = std::move(listener)](const platform::PortDiagnosis& d) {
              // The port map is read here, on the thread that met the problem.
              listener({d.node + '|' + std::to_string(static_cast<int>(d.problem)),
                        platform::DescribePortProblem(d)});
          }) {}
    platform::PortProblemLog::Subscription subscription;
};

PortProblemWatch::PortProblemWatch(Listener listener)
    : m_subscription(std::make_unique<Subscription>(std::move(listener))) {}

PortProblemWatch::~PortProblemWatch() = default;

}  // namespace kestrix

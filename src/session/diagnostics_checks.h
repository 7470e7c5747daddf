// The itemised diagnostics run of one host's connection: four items read from a snapshot of the
// session's status, the fifth from a live probe.
#pragma once

#include <asio/awaitable.hpp>

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.h"
#include "session/viewer_status.h"

namespace zerny::session {

class ViewerController;

struct DiagnosticCheck {
    std::string name;
    std::string status;  // "ok", "warn" or "fail"
    std::string detail;
    bool operator==(const DiagnosticCheck&) const = default;
};

nlohmann::ordered_json serialize_diagnostic_check(const DiagnosticCheck& check);
// Compact JSON array of the items, in order.
std::string diagnostic_checks_to_json(const std::vector<DiagnosticCheck>& checks);

// Items 1 to 4, from the session's status as it was before the probe.
std::vector<DiagnosticCheck> session_snapshot_checks(const ViewerStatus& snapshot,
                                                     std::string_view requested_host_node_id);
// Item 5, from the probe's outcome (its outermost message on failure).
DiagnosticCheck gateway_check(const Status& probe);

// Body of the command `run_viewer_diagnostics`: the JSON array of the run's items. Never fails.
asio::awaitable<std::string> run_viewer_diagnostics(const ViewerController& controller,
                                                    std::string host_node_id);

}  // namespace zerny::session

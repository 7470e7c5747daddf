// The program's own scheme and the views' navigation rules.
#pragma once

#include "platform/webview/app_state.h"

namespace zerny::platform::webview {

// The scheme's request handler (data: the App::Impl).
void on_scheme_request(WebKitURISchemeRequest* request, gpointer data);
// The views' navigation rules (data: the Window).
gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data);

}  // namespace zerny::platform::webview

#pragma once
// Wires the analytics clients into the app: the full client into the app's hooks (the launch start
// and the sign-in report), the open-platform build into the open-platform client's analytics seam
// (its action reports). Report addresses are settings: KUILE_ANALYTICS_REPORT_URL and
// KUILE_ANALYTICS_OPENPLATFORM_REPORT_URL, when set, replace the clients' own.

struct AppHooks;

void installAnalyticsHooks(AppHooks& hooks);

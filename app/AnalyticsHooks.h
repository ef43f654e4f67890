#pragma once
// Wires the analytics client into the app's hooks: the launch start and the sign-in report. The
// report address is a setting: KUILE_ANALYTICS_REPORT_URL, when set, replaces the client's own.

struct AppHooks;

void installAnalyticsHooks(AppHooks& hooks);

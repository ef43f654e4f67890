#pragma once
// Fills the open-platform client's message-API seam (openplatform::OpenApi::setMessageApi) from the
// app layer, the one place that may know both sides: the social-space message interface
// (bridges/space) takes its URLs, responses and install probe, and the messenger bridge
// (bridges/messenger) the session's app id, plug-in registration and open id. The client itself
// depends on neither bridge.

void installOpenPlatformHooks();

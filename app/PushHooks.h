#pragma once
// Wires the push client into AppHooks::push, and applies the push settings of the environment:
//   KUILE_PUSH_HOST, KUILE_PUSH_PORT     the push service (defaults: the client's own)
//   KUILE_PUSH_TIMEOUT                   seconds an exchange may take
//   KUILE_PUSH_ACCESS_ID, KUILE_PUSH_APP_KEY
//                                        when both are set, the push client is started with them;
//                                        unset (the default), it stays unstarted and its calls
//                                        answer the stored token only.

void installPushHooks();

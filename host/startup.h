#pragma once

namespace tabbridge {

// Fills browser, app, dir, state and command, in this order, and creates the exchange
// directory between dir and state. Every step has a fallback, so it always completes.
void establishIdentity(int argc, char** argv);

// Sends the config message when ZT_TAB_IDLE_MIN holds a number JSON can carry.
void sendConfigMessage();

// Records what the command file holds at start, which is never sent.
void seedLastCommand();

// Arms the one-second timer whose handler is pollCommand.
void armTimer();

}  // namespace tabbridge

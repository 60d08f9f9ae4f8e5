#pragma once

namespace tabbridge {

// One tick of the command watcher: when the command file's bytes differ from
// lastCommand, records them and sends them to the extension rewritten for this
// process. A failed read sends nothing and keeps lastCommand.
void pollCommand();

}  // namespace tabbridge

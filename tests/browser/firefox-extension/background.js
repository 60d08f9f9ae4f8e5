// Plays the extension side of tab-bridge for the end-to-end test in Firefox. The host
// keeps only the latest message in its state file, so every report carries everything
// this connection has received so far: the test can then read any one report and see it all.
const hostName = "com.orvex.tab_bridge";

let connections = 0;

function connect() {
  connections += 1;
  const connection = connections;
  const received = [];
  const port = browser.runtime.connectNative(hostName);
  const report = () => port.postMessage({ from: "tab-bridge-test-extension", connection, received });

  port.onMessage.addListener((message) => {
    console.log(`connection ${connection} received ${JSON.stringify(message)}`);
    // A command with "disconnect" ends this connection; with "reconnect" as well, a
    // new one starts, which the browser serves with a new host process.
    if (message.disconnect === true) {
      port.disconnect();
      if (message.reconnect === true) connect();
      return;
    }
    received.push(message);
    report();
  });
  port.onDisconnect.addListener((ended) => {
    console.log(`connection ${connection} ended${ended.error ? ": " + ended.error.message : ""}`);
  });
  report();
}

connect();

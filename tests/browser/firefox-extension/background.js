// Plays the extension side of tab-bridge for the end-to-end test in Firefox. The host
// keeps only the latest message in its state file, so every report carries everything
// this connection has received so far: the test can then read any one report and see it all.
const hostName = "com.orvex.tab_bridge";
// Registered by the tests that need the browser's own error message (the doctor's): when
// hostName cannot be reached, the message goes to this host's state file, where the test
// reads it. Where it is not registered, the attempt fails and changes nothing.
const reportHostName = "com.orvex.tab_bridge_report";

let connections = 0;
// The report ports live as long as the background page: a host whose port closes ends
// and takes its state file with it.
const reports = [];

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
    // Only the other side ends a port this way (the add-on's own disconnect() does
    // not fire it): a host that ended, or one that never started.
    const reportPort = browser.runtime.connectNative(reportHostName);
    const error = ended.error ? ended.error.message : "(the port ended without an error)";
    reportPort.postMessage({ from: "tab-bridge-test-extension", connection, error });
    reports.push(reportPort);
  });
  report();
}

connect();

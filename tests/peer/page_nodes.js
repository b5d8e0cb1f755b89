// Nodes for the page's journeys through the real window, apart from what other tests read:
//   Page                 a folder under Objects
//   Page.Setpoint        a writable Double, 20.5 at start (value edits and snapshot uploads)
//   Page.Level           a Double that changes every 200 ms (live values)
"use strict";
const { DataType, Variant } = require("node-opcua");

function addPageNodes(addressSpace) {
  const ns = addressSpace.getOwnNamespace();
  const page = ns.addFolder(addressSpace.rootFolder.objects, { browseName: "Page", nodeId: "s=Page" });
  const variable = (id, value, samplingInterval) =>
    ns.addVariable({
      componentOf: page,
      browseName: id,
      nodeId: `s=${id}`,
      dataType: "Double",
      accessLevel: "CurrentRead | CurrentWrite",
      userAccessLevel: "CurrentRead | CurrentWrite",
      minimumSamplingInterval: samplingInterval,
      value: new Variant({ dataType: DataType.Double, value }),
    });
  variable("Page.Setpoint", 20.5, 0);
  const level = variable("Page.Level", 0, 100);
  let n = 0;
  setInterval(() => level.setValueFromSource(new Variant({ dataType: DataType.Double, value: ++n / 4 })), 200).unref();
}

module.exports = { addPageNodes };

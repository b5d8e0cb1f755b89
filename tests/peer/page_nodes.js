// Nodes for the page's journeys through the real window, apart from what other tests read:
//   Page                 a folder under Objects
//   Page.Wide            a folder with 2000 Double variables Page.Wide.0000 ... 1999 (tree benchmark)
//   Page.Setpoint        a writable Double, 20.5 at start (value edits and snapshot uploads)
//   Page.Level           a Double that changes every 200 ms (live values)
"use strict";
const { DataType, Variant } = require("node-opcua");

function addPageNodes(addressSpace) {
  const ns = addressSpace.getOwnNamespace();
  const page = ns.addFolder(addressSpace.rootFolder.objects, { browseName: "Page", nodeId: "s=Page" });
  const wide = ns.addFolder(page, { browseName: "Page.Wide", nodeId: "s=Page.Wide" });
  for (let i = 0; i < 2000; ++i) {
    const id = `Page.Wide.${String(i).padStart(4, "0")}`;
    ns.addVariable({ componentOf: wide, browseName: id, nodeId: `s=${id}`, dataType: "Double", value: new Variant({ dataType: DataType.Double, value: i }) });
  }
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

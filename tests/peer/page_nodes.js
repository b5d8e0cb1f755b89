// Nodes for the page's journeys through the real window, apart from what other tests read:
//   Page                 a folder under Objects
//   Page.Setpoint        a writable Double, 20.5 at start (value edits and snapshot uploads)
//   Page.Level           a Double that changes every 200 ms (live values)
//   Page.Note            a writable String holding a null string at start (snapshot uploads)
//   Page.NoteIsNull      a Boolean: whether Page.Note holds a null string now (the core reads a
//                        null string as the text "[null]", so a test cannot tell from Page.Note)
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
  const note = ns.addVariable({
    componentOf: page,
    browseName: "Page.Note",
    nodeId: "s=Page.Note",
    dataType: "String",
    accessLevel: "CurrentRead | CurrentWrite",
    userAccessLevel: "CurrentRead | CurrentWrite",
    value: new Variant({ dataType: DataType.String, value: null }),
  });
  ns.addVariable({
    componentOf: page,
    browseName: "Page.NoteIsNull",
    nodeId: "s=Page.NoteIsNull",
    dataType: "Boolean",
    value: { get: () => new Variant({ dataType: DataType.Boolean, value: note.readValue().value.value === null }) },
  });
  let n = 0;
  setInterval(() => level.setValueFromSource(new Variant({ dataType: DataType.Double, value: ++n / 4 })), 200).unref();
}

module.exports = { addPageNodes };

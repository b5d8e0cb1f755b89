// A folder of many fast-changing variables for the monitoring tests and benchmarks:
//   Churn                         a folder with 2000 Double variables Churn.0000 ... Churn.1999
//                                 (--churn <n> makes n of them, for benchmarks)
// Each value is computed when it is read (the number of milliseconds since the peer started, plus
// the variable's index), so every Read and every sample sees a new value and nothing runs while no
// one asks. The source timestamp is the moment of the read.
"use strict";

const { DataType, DataValue, Variant, StatusCodes } = require("node-opcua");

const at = process.argv.indexOf("--churn");
const COUNT = at >= 0 ? Number(process.argv[at + 1]) || 2000 : 2000;

function addChurn(ns, parent) {
  const folder = ns.addFolder(parent, { browseName: "Churn", nodeId: "s=Churn" });
  const start = Date.now();
  for (let i = 0; i < COUNT; ++i) {
    const id = `Churn.${String(i).padStart(4, "0")}`;
    ns.addVariable({
      componentOf: folder,
      browseName: id,
      nodeId: `s=${id}`,
      dataType: "Double",
      minimumSamplingInterval: 50,
      value: {
        timestamped_get: () => {
          const now = new Date();
          return new DataValue({
            value: new Variant({ dataType: DataType.Double, value: now.getTime() - start + i }),
            statusCode: StatusCodes.Good,
            sourceTimestamp: now,
            serverTimestamp: now,
          });
        },
      },
    });
  }
}

module.exports = { addChurn, CHURN_COUNT: COUNT };

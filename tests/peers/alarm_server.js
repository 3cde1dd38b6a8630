// An OPC UA server with one real alarm condition, for the event tests: node-opcua hosts
// the object Tank (an event source of the Server object) with the writable Double
// variable ns=1;s=Tank.Level and an exclusive limit alarm on it (LowLow 5, Low 10,
// High 70, HighHigh 90) that can be acknowledged and confirmed. A test steers the alarm by
// writing the level through OPC UA, and can have the server itself acknowledge and confirm
// the alarm by writing true to the Boolean ns=1;s=Tank.Handle (as an operator panel
// would, while no client watches). Within the normal range (10 to 70) the alarm starts
// quiet: inactive, acknowledged, confirmed and not retained; back to normal it stays
// retained only while it waits for an acknowledgement or a confirmation.
//
//   node alarm_server.js PORT PKI_DIR [INITIAL_LEVEL]
//
// Prints "LISTENING PORT" once it serves; ends on SIGTERM.
"use strict";
const path = require("path");
const {
    OPCUAServer, OPCUACertificateManager, ConditionInfo, DataType, StatusCodes, Variant, nodesets,
} = require("node-opcua");

const port = parseInt(process.argv[2], 10);
const pki = process.argv[3];
const initial = process.argv[4] !== undefined ? parseFloat(process.argv[4]) : 50;

async function main() {
    const serverCertificateManager = new OPCUACertificateManager({
        rootFolder: path.join(pki, "server"),
        automaticallyAcceptUnknownCertificate: true,
    });
    // The user certificates too, so that nothing is written outside PKI_DIR.
    const userCertificateManager = new OPCUACertificateManager({
        rootFolder: path.join(pki, "user"),
        automaticallyAcceptUnknownCertificate: true,
    });
    const server = new OPCUAServer({
        port,
        hostname: "127.0.0.1",
        serverCertificateManager,
        userCertificateManager,
        nodeset_filename: [nodesets.standard],
    });
    await server.initialize();
    const addressSpace = server.engine.addressSpace;
    const ns = addressSpace.getOwnNamespace();
    // Binds ConditionRefresh and the condition methods.
    addressSpace.installAlarmsAndConditionsService();
    const serverObject = addressSpace.rootFolder.objects.server;
    const tank = ns.addObject({
        browseName: "Tank",
        organizedBy: addressSpace.rootFolder.objects,
        eventSourceOf: serverObject,
    });
    const level = ns.addVariable({
        browseName: "Level",
        nodeId: "s=Tank.Level",
        componentOf: tank,
        dataType: "Double",
        accessLevel: "CurrentRead | CurrentWrite",
        userAccessLevel: "CurrentRead | CurrentWrite",
        value: { dataType: DataType.Double, value: 0 },
    });
    const alarm = ns.instantiateExclusiveLimitAlarm("ExclusiveLimitAlarmType", {
        browseName: "LevelAlarm",
        conditionName: "LevelAlarm",
        componentOf: tank,
        conditionSource: tank,
        inputNode: level,
        lowLowLimit: 5,
        lowLimit: 10,
        highLimit: 70,
        highHighLimit: 90,
        optionals: ["ConfirmedState", "Confirm"],
    });
    alarm.calculateConditionInfo = (stateData, _isActive, value) => {
        const branch = alarm.currentBranch();
        const handled = branch.getAckedState() && branch.getConfirmedState();
        return new ConditionInfo({
            message: stateData ? `Level is ${value}, state ${stateData}` : "Back to normal",
            quality: StatusCodes.Good,
            retain: !!stateData || !handled,
            severity: stateData ? 700 : 0,
        });
    };
    ns.addVariable({
        browseName: "Handle",
        nodeId: "s=Tank.Handle",
        componentOf: tank,
        dataType: "Boolean",
        minimumSamplingInterval: 1000,
        accessLevel: "CurrentRead | CurrentWrite",
        userAccessLevel: "CurrentRead | CurrentWrite",
        value: {
            get: () => new Variant({ dataType: DataType.Boolean, value: false }),
            set: () => {
                const branch = alarm.currentBranch();
                if (!branch.getAckedState()) alarm.acknowledgeAndAutoConfirmBranch(branch, "handled at the panel");
                return StatusCodes.Good;
            },
        },
    });
    level.setValueFromSource({ dataType: DataType.Double, value: initial });
    if (initial > 10 && initial < 70) {
        // A quiet start: nothing standing, nothing to acknowledge or confirm.
        const branch = alarm.currentBranch();
        branch.setAckedState(true);
        branch.setConfirmedState(true);
        branch.setRetain(false);
    }
    await server.start();
    console.log("LISTENING " + port);
    const stop = async () => {
        await server.shutdown(0);
        process.exit(0);
    };
    process.on("SIGTERM", stop);
    process.on("SIGINT", stop);
}

main().catch((e) => {
    console.error(e);
    process.exit(1);
});

// A small OPC UA server on loopback for the OPC UA node tests.
// Usage: node opcua_test_server.js <node_modules dir> <port> <token lifetime ms> <seconds to live>
// Port 0: one the system gives. Prints "READY <port>" once listening; ends by
// itself after the given time.
// Every variable exists under a numeric id (ns=1;i=N) and a string id
// (ns=1;s=name); browse names are "B_" + name, display names "D_" + name.
const path = require("path");
const ua = require(path.join(process.argv[2], "node-opcua"));
const { DataType, Variant, VariantArrayType } = ua;

const port = Number(process.argv[3]);
const lifetime = Number(process.argv[4] || 600000);
const secondsToLive = Number(process.argv[5] || 1800);

const dated = (ms, pico) => { const d = new Date(ms); d.picoseconds = pico; return d; };
let counter = 0;

const VARIABLES = [
    [1001, "bool", DataType.Boolean, () => true],
    [1002, "sbyte", DataType.SByte, () => -5],
    [1003, "byte", DataType.Byte, () => 200],
    [1004, "uint16", DataType.UInt16, () => 65535],
    [1005, "int32", DataType.Int32, () => -123456],
    [1006, "uint32", DataType.UInt32, () => 4000000000],
    [1007, "int64", DataType.Int64, () => [256, 7]],
    [1008, "float", DataType.Float, () => 1.5],
    [1009, "double", DataType.Double, () => 3.25],
    [1010, "text31", DataType.String, () => "a".repeat(30) + "z"],
    [1011, "text40", DataType.String, () => "b".repeat(39) + "z"],
    [1012, "nulltext", DataType.String, () => null],
    [1013, "bytes", DataType.ByteString, () => Buffer.from([1, 2, 3, 0, 255])],
    [1014, "epoch", DataType.DateTime, () => new Date(0)],
    [1015, "micro", DataType.DateTime, () => dated(1700000000123, 456000000)],
    [1017, "guid", DataType.Guid, () => "72962B91-FA75-4AE6-8D28-B404DC7DAF63"],
    [1018, "int16", DataType.Int16, () => -300],
    [2253, "counter", DataType.Int32, () => counter],
    [70000, "wide", DataType.Int32, () => 70000],
];

// A first session through every service the tests use, without hurry: a
// server that has never served one takes seconds on a loaded machine, more
// than a client's time-out of one second, and a client that gives up and
// tries again never gets one. Ready means ready for the first test.
async function warmUp(port) {
    const client = ua.OPCUAClient.create({
        endpointMustExist: false,
        securityMode: ua.MessageSecurityMode.None,
        securityPolicy: ua.SecurityPolicy.None,
        connectionStrategy: { maxRetry: 10, initialDelay: 500, maxDelay: 2000 },
        requestedSessionTimeout: 600000,
        transportTimeout: 600000,
    });
    await client.connect("opc.tcp://127.0.0.1:" + port);
    const session = await client.createSession();
    for (const nodeId of ["ns=1;i=2253", "ns=1;s=counter"])
        await session.read({ nodeId, attributeId: ua.AttributeIds.Value });
    await session.read({ nodeId: "ns=1;i=2253", attributeId: ua.AttributeIds.DisplayName });
    const subscription = await session.createSubscription2({
        requestedPublishingInterval: 500, requestedMaxKeepAliveCount: 10, publishingEnabled: true,
    });
    const item = await subscription.monitor({ nodeId: "ns=1;i=2253", attributeId: ua.AttributeIds.Value },
        { samplingInterval: 250, queueSize: 1, discardOldest: true }, ua.TimestampsToReturn.Both);
    await new Promise((resolve) => item.once("changed", resolve));
    await subscription.terminate();
    await session.close();
    await client.disconnect();
}

async function main() {
    const server = new ua.OPCUAServer({
        port,
        hostname: "127.0.0.1",
        defaultSecureTokenLifetime: lifetime,
        securityPolicies: [ua.SecurityPolicy.None],
        securityModes: [ua.MessageSecurityMode.None],
        allowAnonymous: true,
        // The tests share this server, some at once, and a session whose
        // connection a test cuts lives on for its time-out of a minute: the
        // default limits (ten sessions, ten connections) would refuse the
        // next sessions for that long.
        maxConnectionsPerEndpoint: 100,
        serverCapabilities: { maxSessions: 100 },
    });
    await server.initialize();
    const ns = server.engine.addressSpace.getOwnNamespace();
    const folder = server.engine.addressSpace.rootFolder.objects;
    const add = (nodeId, name, dataType, get, arrayType) => ns.addVariable({
        organizedBy: folder, nodeId, browseName: "B_" + name, displayName: "D_" + name, dataType, minimumSamplingInterval: 50,
        value: { get: () => new Variant({ dataType, arrayType: arrayType || VariantArrayType.Scalar, value: get() }) },
    });
    for (const [num, name, type, get] of VARIABLES) {
        add("ns=1;i=" + num, name, type, get);
        add("ns=1;s=" + name, name, type, get);
    }
    for (const id of ["ns=1;i=1016", "ns=1;s=array"])
        add(id, "array", DataType.Double, () => new Float64Array([1, 2]), VariantArrayType.Array);
    setInterval(() => { counter += 1; }, 100);
    await server.start();
    await warmUp(server.endpoints[0].port);
    console.log("READY " + server.endpoints[0].port);
    setTimeout(() => process.exit(0), secondsToLive * 1000);
}

main().catch((e) => { console.error(e); process.exit(1); });

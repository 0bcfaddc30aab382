// Calls functions of the krf add-on in turn and prints what came of each as
// one JSON array of {"result": ..., "keys": [...]} or {"error": {"type", "message"}}.
// Usage: node krf_call.js ADDON CALLS_JSON [--worker]
// where CALLS_JSON is [[function name, [arguments...]], ...].
'use strict';
const [addonPath, callsJson, mode] = process.argv.slice(2);

function run() {
    const krf = require(addonPath);
    return JSON.parse(callsJson).map(([fn, args]) => {
        if (fn === '__exports')  // the exported names, in order, with each function's own name
            return {result: Object.keys(krf).map((k) => [k, krf[k].name])};
        try {
            const result = krf[fn](...args);
            return {
                result: result === undefined ? null : result,
                keys: result && typeof result === 'object' ? Object.keys(result) : null,
            };
        } catch (e) {
            return {error: {type: e.constructor.name, message: e.message}};
        }
    });
}

if (mode === '--worker') {
    const {Worker, isMainThread, parentPort} = require('worker_threads');
    if (isMainThread) {
        const w = new Worker(__filename, {argv: process.argv.slice(2)});
        w.on('message', (m) => console.log(JSON.stringify(m)));
        w.on('error', (e) => console.log(JSON.stringify([{error: {type: 'WorkerError', message: String(e)}}])));
    } else {
        parentPort.postMessage(run());
    }
} else {
    console.log(JSON.stringify(run()));
}

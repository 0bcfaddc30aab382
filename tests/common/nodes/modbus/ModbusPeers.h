#pragma once
// python3-pymodbus peers of the Modbus tests, run with nettest::PeerProcess.
// Addresses are taken as they are on the wire (zero_mode): pymodbus would
// otherwise shift them by one.

namespace modbustest {

// A slave on TCP port argv[1] (or, with argv[1] "rtu", on the serial device
// argv[2]). Tables of 300 from address 0: coils i%2, discrete inputs
// (i+1)%2, holding registers 1000+i, input registers 2000+i. Prints READY
// once it serves, then "GET <table> <addr> <count>" for every read and
// "SET <table> <addr> <v,v,...>" for every write. With argv[2] "conn" (TCP),
// those lines end with " @<port>": the master's port of the connection the
// request came on. Lines are written whole under a lock: READY comes from
// another thread than the reads, and print() writes a line's text and its
// end apart, so two lines could run into one. The TCP slave may listen again
// on the port of one that was killed.
inline const char* const SLAVE_PEER = R"(
import sys, socket, threading, time, asyncio
from pymodbus.datastore import ModbusSequentialDataBlock, ModbusSlaveContext, ModbusServerContext
from pymodbus.server import StartAsyncTcpServer, StartAsyncSerialServer
from pymodbus.server.async_io import ModbusConnectedRequestHandler
from pymodbus.transaction import ModbusRtuFramer

out_lock = threading.Lock()
def out(*words):
    with out_lock:
        sys.stdout.write(' '.join(str(w) for w in words) + '\n')
        sys.stdout.flush()

# The master's port of the connection whose request is being served.
tagged = sys.argv[1] != 'rtu' and sys.argv[2:] == ['conn']
serving = [0]
def via():
    return ['@%d' % serving[0]] if tagged else []
execute = ModbusConnectedRequestHandler.execute
def execute_tagged(self, request, *addr):
    serving[0] = self.client_address[1]
    return execute(self, request, *addr)
ModbusConnectedRequestHandler.execute = execute_tagged

class Block(ModbusSequentialDataBlock):
    def __init__(self, name, values):
        super().__init__(0, values)
        self.name = name
    def getValues(self, address, count=1):
        out('GET', self.name, address, count, *via())
        return super().getValues(address, count)
    def setValues(self, address, values):
        if not isinstance(values, list):
            values = [values]
        out('SET', self.name, address, ','.join(str(int(v)) for v in values), *via())
        super().setValues(address, values)

store = ModbusSlaveContext(co=Block('co', [i % 2 for i in range(300)]),
                           di=Block('di', [(i + 1) % 2 for i in range(300)]),
                           hr=Block('hr', [1000 + i for i in range(300)]),
                           ir=Block('ir', [2000 + i for i in range(300)]), zero_mode=True)
ctx = ModbusServerContext(slaves=store, single=True)
if sys.argv[1] == 'rtu':
    async def main():
        server = await StartAsyncSerialServer(context=ctx, framer=ModbusRtuFramer, port=sys.argv[2],
                                              baudrate=19200, defer_start=True)
        await server.start()
        out('READY')
        await server.serve_forever()
    asyncio.run(main())
else:
    port = int(sys.argv[1])
    def ready():
        while True:
            try:
                socket.create_connection(('127.0.0.1', port), timeout=1).close()
                out('READY')
                return
            except OSError:
                time.sleep(0.05)
    threading.Thread(target=ready, daemon=True).start()
    asyncio.run(StartAsyncTcpServer(context=ctx, address=('127.0.0.1', port), allow_reuse_address=True))
)";

} // namespace modbustest

// Decodes Sparkplug B payloads with Eclipse Tahu's decoder (npm sparkplug-payload), so the
// service's encoding is checked by code it does not share.
//
// Input (the file named by the first argument, else stdin): a JSON list of {"payload": "<hex>", "types": {"<alias>": <datatype>, ...}}.
// stdout: a JSON list of the decoded payloads. DATA messages carry no datatype: a metric
// without one gets the datatype its alias has in "types" (as a host takes it from the
// birth) before Tahu decodes it. 64-bit numbers (Long) are written as decimal texts, bytes
// as hex; a payload Tahu cannot decode gives {"error": "..."}. Tahu 1.0.3 reads an Int64
// back with Long's toSigned() only when the Long is of its own copy of the long package;
// npm installs protobufjs with a copy of its own, so the call is skipped and the value comes
// back as the unsigned Long of the same 64 bits. An Int64 is written here as those bits read
// signed, which is what the decoder means to return.
'use strict';
const tahu = require('sparkplug-payload').get('spBv1.0');
const proto = require('sparkplug-payload/lib/sparkplugPayloadProto').org.eclipse.tahu.protobuf;

// A 64-bit protobuf number as the Long objects of protobufjs carry it (low and high 32 bits).
function isLong(value) {
  return value !== null && typeof value === 'object' && 'low' in value && 'high' in value && 'unsigned' in value;
}
function bitsOf(value) {
  return (BigInt(value.high >>> 0) << 32n) | BigInt(value.low >>> 0);
}

function plain(value) {
  if (value === null || value === undefined) return value;
  if (isLong(value)) return (value.unsigned ? bitsOf(value) : BigInt.asIntN(64, bitsOf(value))).toString();
  if (value instanceof Uint8Array) return Buffer.from(value).toString('hex');
  if (Array.isArray(value)) return value.map(plain);
  if (typeof value === 'number' && !Number.isFinite(value)) return String(value);
  if (typeof value === 'object') {
    const out = {};
    for (const [k, v] of Object.entries(value)) out[k] = plain(v);
    return out;
  }
  return value;
}

function decodeAll(input) {
  const out = JSON.parse(input).map((item) => {
    try {
      let bytes = new Uint8Array(Buffer.from(item.payload, 'hex'));
      const types = item.types || {};
      const raw = proto.Payload.decode(bytes);
      let patched = false;
      for (const m of raw.metrics) {
        const alias = m.alias === null || m.alias === undefined ? null : m.alias.toString();
        if ((m.datatype === null || m.datatype === undefined || m.datatype === 0) && alias !== null && types[alias]) {
          m.datatype = types[alias];
          patched = true;
        }
      }
      if (patched) bytes = proto.Payload.encode(raw).finish();
      const decoded = tahu.decodePayload(bytes);
      for (const m of decoded.metrics || []) {
        if (m.type === 'Int64' && isLong(m.value)) m.value = BigInt.asIntN(64, bitsOf(m.value)).toString();
      }
      decoded.rawMetrics = proto.Payload.toObject(proto.Payload.decode(bytes), { longs: String, bytes: String })
        .metrics || [];
      return plain(decoded);
    } catch (e) {
      return { error: String(e) };
    }
  });
  process.stdout.write(JSON.stringify(out));
}

if (process.argv[2]) {
  decodeAll(require('fs').readFileSync(process.argv[2], 'utf8'));
} else {
  let input = '';
  process.stdin.on('data', (chunk) => { input += chunk; });
  process.stdin.on('end', () => decodeAll(input));
}

// Runs an ONNX model with ONNX Runtime on float32 inputs read from raw files and prints every
// output as one line: name, tab, dimensions joined by commas, tab, values separated by spaces.
// The reference the operator tests compare platform/onnx against.
//   NODE_PATH=<node_modules> node ort_run.js model.onnx name=values.f32:1,4,10 ...
const fs = require('fs');
const ort = require('onnxruntime-node');

async function main() {
    const [model, ...specs] = process.argv.slice(2);
    const feeds = {};
    for (const spec of specs) {
        const [name, rest] = spec.split('=');
        const [file, dims] = rest.split(':');
        const bytes = fs.readFileSync(file);
        const values = new Float32Array(bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + bytes.length));
        feeds[name] = new ort.Tensor('float32', values, dims.split(',').map(Number));
    }
    const session = await ort.InferenceSession.create(model, { intraOpNumThreads: 1 });
    const out = await session.run(feeds);
    for (const name of session.outputNames) {
        const t = out[name];
        process.stdout.write(`${name}\t${t.dims.join(',')}\t${Array.from(t.data, Number).join(' ')}\n`);
    }
}

main().catch((e) => { console.error(e); process.exit(1); });

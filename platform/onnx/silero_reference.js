// Scores raw 32-bit float samples (16 kHz mono) with ONNX Runtime the way the Silero window
// scorer does, and prints the per-window speech probabilities as JSON. The reference the tests
// compare platform/onnx against.
//   NODE_PATH=<node_modules> node silero_reference.js model.onnx samples.f32
const fs = require('fs');
const ort = require('onnxruntime-node');

async function main() {
    const [model, samplesPath] = process.argv.slice(2);
    const bytes = fs.readFileSync(samplesPath);
    const samples = new Float32Array(bytes.buffer, bytes.byteOffset, bytes.length / 4);
    const session = await ort.InferenceSession.create(model, { intraOpNumThreads: 1 });
    let state = new Float32Array(2 * 128);
    const window = new Float32Array(64 + 512);
    const sr = new ort.Tensor('int64', BigInt64Array.from([16000n]), [1]);
    const probabilities = [];
    for (let start = 0; start < samples.length; start += 512) {
        window.fill(0, 64);
        window.set(samples.subarray(start, Math.min(start + 512, samples.length)), 64);
        const out = await session.run({
            input: new ort.Tensor('float32', window.slice(), [1, 576]),
            state: new ort.Tensor('float32', state, [2, 1, 128]),
            sr,
        });
        probabilities.push(out.output.data[0]);
        state = Float32Array.from(out.stateN.data);
        window.copyWithin(0, 512, 576);
    }
    process.stdout.write(JSON.stringify(probabilities));
}

main().catch((e) => { console.error(e); process.exit(1); });

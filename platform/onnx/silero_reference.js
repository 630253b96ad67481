// Scores raw 32-bit float samples (16 kHz mono) with ONNX Runtime the way the Silero window
// scorer does (one session, one intra-op thread). The reference the tests compare platform/onnx
// against, and the peer of bench/silero.
//   NODE_PATH=<node_modules> node silero_reference.js model.onnx samples.f32 [--state | --time]
// Prints the per-window speech probabilities as JSON; with --state the state after the last
// window follows as a second JSON line; with --time it prints {"windows": n, "seconds": s} of the
// scoring loop instead.
const fs = require('fs');
const ort = require('onnxruntime-node');

async function main() {
    const [model, samplesPath, flag] = process.argv.slice(2);
    const bytes = fs.readFileSync(samplesPath);
    const samples = new Float32Array(bytes.buffer, bytes.byteOffset, bytes.length / 4);
    const session = await ort.InferenceSession.create(model, { intraOpNumThreads: 1, interOpNumThreads: 1 });
    let state = new Float32Array(2 * 128);
    const window = new Float32Array(64 + 512);
    const sr = new ort.Tensor('int64', BigInt64Array.from([16000n]), [1]);
    const probabilities = [];
    const start = process.hrtime.bigint();
    for (let at = 0; at < samples.length; at += 512) {
        window.fill(0, 64);
        window.set(samples.subarray(at, Math.min(at + 512, samples.length)), 64);
        const out = await session.run({
            input: new ort.Tensor('float32', window.slice(), [1, 576]),
            state: new ort.Tensor('float32', state, [2, 1, 128]),
            sr,
        });
        probabilities.push(out.output.data[0]);
        state = Float32Array.from(out.stateN.data);
        window.copyWithin(0, 512, 576);
    }
    if (flag === '--time') {
        const seconds = Number(process.hrtime.bigint() - start) / 1e9;
        process.stdout.write(JSON.stringify({ windows: probabilities.length, seconds }));
        return;
    }
    process.stdout.write(JSON.stringify(probabilities));
    if (flag === '--state') process.stdout.write('\n' + JSON.stringify(Array.from(state)));
}

main().catch((e) => { console.error(e); process.exit(1); });

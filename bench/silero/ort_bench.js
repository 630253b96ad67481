// Times ONNX Runtime on the Silero model the way the window scorer feeds it: one session, one
// intra-op thread, every 512-sample window of raw 16 kHz f32 samples with 64 samples of context.
//   NODE_PATH=<node_modules> node ort_bench.js model.onnx samples.f32
// Prints {"windows": n, "seconds": s}.
const fs = require('fs');
const ort = require('onnxruntime-node');

async function main() {
    const [model, samplesPath] = process.argv.slice(2);
    const bytes = fs.readFileSync(samplesPath);
    const samples = new Float32Array(bytes.buffer, bytes.byteOffset, bytes.length / 4);
    const session = await ort.InferenceSession.create(model, { intraOpNumThreads: 1, interOpNumThreads: 1 });
    let state = new Float32Array(2 * 128);
    const window = new Float32Array(64 + 512);
    const sr = new ort.Tensor('int64', BigInt64Array.from([16000n]), [1]);
    let windows = 0;
    const start = process.hrtime.bigint();
    for (let at = 0; at < samples.length; at += 512) {
        window.fill(0, 64);
        window.set(samples.subarray(at, Math.min(at + 512, samples.length)), 64);
        const out = await session.run({
            input: new ort.Tensor('float32', window.slice(), [1, 576]),
            state: new ort.Tensor('float32', state, [2, 1, 128]),
            sr,
        });
        state = Float32Array.from(out.stateN.data);
        window.copyWithin(0, 512, 576);
        ++windows;
    }
    const seconds = Number(process.hrtime.bigint() - start) / 1e9;
    process.stdout.write(JSON.stringify({ windows, seconds }));
}

main().catch((e) => { console.error(e); process.exit(1); });

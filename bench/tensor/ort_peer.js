// ONNX Runtime CPU peer of bench_tensor: runs the encoder graph the PyTorch peer exported and
// prints "ort_encoder <median seconds>". Usage: node ort_peer.js GRAPH THREADS REPEATS
// (NODE_PATH must hold onnxruntime-node.)
const ort = require("onnxruntime-node");

async function main() {
    const [graph, threadsArg, repeatsArg] = process.argv.slice(2);
    const threads = parseInt(threadsArg || "8", 10);
    const repeats = parseInt(repeatsArg || "5", 10);
    const session = await ort.InferenceSession.create(graph, {
        intraOpNumThreads: threads,
        interOpNumThreads: 1,
        executionProviders: ["cpu"],
        graphOptimizationLevel: "all",
    });
    const mel = new Float32Array(80 * 3000);
    for (let i = 0; i < mel.length; ++i) mel[i] = Math.random() * 2 - 1;
    const feeds = { mel: new ort.Tensor("float32", mel, [1, 80, 3000]) };
    await session.run(feeds);
    const times = [];
    for (let r = 0; r < repeats; ++r) {
        const t0 = process.hrtime.bigint();
        await session.run(feeds);
        times.push(Number(process.hrtime.bigint() - t0) / 1e9);
    }
    times.sort((a, b) => a - b);
    console.log(`ort_encoder ${times[Math.floor(times.length / 2)]}`);
}

main().catch((e) => {
    console.error(e.message);
    process.exit(1);
});

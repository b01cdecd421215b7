// Node's URL on the hosts url_bench reads: "ü." labels ending in "test", of 10 KB, 100 KB and
// 1 MB, or the one size asked for. Prints the median milliseconds of a read of each.
// Usage: node node_url.mjs [reads of each] [bytes]
const reads = Number(process.argv[2] ?? 20);
const sizes = process.argv[3] ? [Number(process.argv[3])] : [10_000, 100_000, 1_000_000];
for (const bytes of sizes) {
    const text = `https://${'\u00fc.'.repeat(Math.floor((bytes - 4) / 3))}test/`;
    const times = [];
    for (let i = 0; i < reads; ++i) {
        const start = process.hrtime.bigint();
        if (!new URL(text).host) throw new Error('no host');
        times.push(Number(process.hrtime.bigint() - start) / 1e6);
    }
    times.sort((a, b) => a - b);
    console.log(`ReadHost/${bytes} ${times[Math.floor(times.length / 2)].toFixed(3)} ms`);
}

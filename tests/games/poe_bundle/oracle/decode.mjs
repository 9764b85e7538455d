// Decodes chunk streams with the independent decoder. Arguments come in
// threes: stream file, decoded length, output file. Exit code 3 when the
// decoder refuses a stream.
import { readFileSync, writeFileSync } from 'node:fs';
import { decompress } from 'ooz-wasm';

const args = process.argv.slice(2);
for (let i = 0; i + 2 < args.length; i += 3) {
  const [input, size, output] = args.slice(i, i + 3);
  let decoded;
  try {
    decoded = decompress(readFileSync(input), Number(size));
  } catch (error) {
    console.error(`${input}: ${error}`);
    process.exit(3);
  }
  writeFileSync(output, decoded);
}

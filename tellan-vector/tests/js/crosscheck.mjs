// Reference implementations the vector tests compare against.
//   node crosscheck.mjs decode <tile> <z> <x> <y>   features as @mapbox/vector-tile reads them
//   node crosscheck.mjs cut <geojson> <z> <x> <y>   one tile cut by geojson-vt, written by vt-pbf
//   node crosscheck.mjs osm <overpass.json>         the answer as osmtogeojson converts it
import { readFileSync, writeSync } from 'node:fs';
import { VectorTile } from '@mapbox/vector-tile';
import { PbfReader } from 'pbf';
import geojsonvt from 'geojson-vt';
import vtpbf from 'vt-pbf';
import osmtogeojson from 'osmtogeojson';

const [command, file, ...rest] = process.argv.slice(2);
const [z, x, y] = rest.map(Number);
const out = (text) => writeSync(1, text);

if (command === 'decode') {
  const tile = new VectorTile(new PbfReader(readFileSync(file)));
  const features = [];
  for (const name of Object.keys(tile.layers)) {
    const layer = tile.layers[name];
    for (let i = 0; i < layer.length; i++) {
      const f = layer.feature(i).toGeoJSON(x, y, z);
      features.push({ layer: name, geometry: f.geometry, properties: f.properties });
    }
  }
  out(JSON.stringify(features));
} else if (command === 'cut') {
  const index = new geojsonvt(JSON.parse(readFileSync(file, 'utf8')), { maxZoom: z, indexMaxZoom: z, buffer: 256, tolerance: 0 });
  const tile = index.getTile(z, x, y);
  out(Buffer.from(vtpbf.fromGeojsonVt({ edge: tile }, { version: 2 })).toString('base64'));
} else if (command === 'osm') {
  out(JSON.stringify(osmtogeojson(JSON.parse(readFileSync(file, 'utf8')))));
} else {
  process.exitCode = 2;
}

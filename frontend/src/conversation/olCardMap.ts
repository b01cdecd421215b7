// The cards' map: the window's overlays, and its 2D map brought to an extent.
import type OlMap from "ol/Map";
import { transformExtent } from "ol/proj";
import type { CardMap } from "./cardContext";

export function olCardMap(overlays: CardMap["overlays"], map: OlMap | null): CardMap {
  return {
    overlays,
    fit: (bounds) => {
      if (map?.getSize()) map.getView().fit(transformExtent(bounds, "EPSG:4326", "EPSG:3857"), { padding: [40, 40, 40, 40], maxZoom: 16 });
    },
  };
}

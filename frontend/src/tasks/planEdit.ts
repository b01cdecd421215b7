// Opening a stored imagery plan in the planner to edit it: the planner takes the plan's source,
// levels, formats and CRS into its form and its area onto the map. A request made while the
// planner is not shown waits until it is.
import { raise } from "../app/pageEvents";
import type { Area } from "../map/area";
import type { PlanForm, StoredPlan } from "./imagery";

// detail {conversationId, planId}: the plan to open in the planner.
export const PLAN_EDIT_EVENT = "tellan:plan-edit";

let waiting: { conversationId: string; planId: string } | null = null;

export function requestPlanEdit(conversationId: string, planId: string): void {
  waiting = { conversationId, planId };
  raise(PLAN_EDIT_EVENT, waiting);
}

// The plan waiting to be opened in this conversation's planner, taken once.
export function takePlanEdit(conversationId: string): string | null {
  if (waiting?.conversationId !== conversationId) return null;
  const { planId } = waiting;
  waiting = null;
  return planId;
}

// The planner's form and area for a stored plan; the folder is left to a new suggestion, as
// the old one belongs to the old plan.
export function planForEditing(stored: StoredPlan): { form: PlanForm; area: Area } {
  const { spec } = stored.plan;
  const [west, south, east, north] = spec.bounds;
  const rectangle = [[[west, south], [east, south], [east, north], [west, north], [west, south]]] as Area["polygons"][number];
  return {
    form: {
      sourceId: spec.sourceId,
      minZoom: Math.min(...spec.zoomLevels),
      maxZoom: Math.max(...spec.zoomLevels),
      outputFormats: spec.outputFormats,
      targetCrs: spec.exportOptions?.targetCrs ?? "",
      outputDirectory: "",
    },
    area: { polygons: spec.boundary?.polygons ?? [rectangle], bounds: spec.bounds },
  };
}

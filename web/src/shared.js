// State that areas share: which area is shown, the open project, and requests
// from one area to another (the notch asks the terminals to show a tag).
import { signal } from "./store.js";

export const activeArea = signal("terminals");
export const currentProject = signal(null);
export const focusTag = signal(null);
// The file the preview pane shows: {path, root} or null.
export const previewFile = signal(null);

// Projects: open a folder (folder browser or the repositories under the project
// roots), its file tree with live updates and git badges, file operations,
// quick open, the editor with save and conflict choice, the diff, images and
// binary files, the documentation scan, and the preview pane. One component a
// module under projects/; this module is the area's entry, and everything it
// imports loads with it as one chunk.
import { useEffect, useState } from "preact/hooks";
import { useLocale, useSignal } from "../ui.jsx";
import { currentProject } from "../shared.js";
import { ProjectPicker } from "./projects/picker.jsx";
import { Workspace } from "./projects/workspace.jsx";

const PROJECT_KEY = "velmor.project";

export function Projects() {
  useLocale();
  const project = useSignal(currentProject);
  const [picking, setPicking] = useState(false);
  useEffect(() => {
    if (!currentProject.get()) {
      try {
        const kept = localStorage.getItem(PROJECT_KEY);
        if (kept) currentProject.set(kept);
      } catch {}
    }
  }, []);
  const open = (path) => {
    try {
      localStorage.setItem(PROJECT_KEY, path);
    } catch {}
    currentProject.set(path);
    setPicking(false);
  };
  if (!project || picking) return <ProjectPicker onOpen={open} onCancel={project ? () => setPicking(false) : null} />;
  return <Workspace key={project} root={project} onChange={() => setPicking(true)} />;
}

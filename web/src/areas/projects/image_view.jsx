// An image file, shown from the data address the core reads it into.
import { useEffect, useState } from "preact/hooks";
import { api } from "../../api.js";
import { baseName, formatBytes } from "../../logic.js";
import { CoreError } from "../../ui.jsx";

export function ImageView({ path }) {
  const [image, setImage] = useState(null);
  const [error, setError] = useState(null);
  useEffect(() => {
    api.fs_read_image({ path }).then(setImage, setError);
  }, [path]);
  return (
    <div class="image-view">
      <CoreError error={error} />
      {image && (
        <>
          <img src={image.dataUrl} alt={baseName(path)} />
          <div class="muted">{formatBytes(image.size)}</div>
        </>
      )}
    </div>
  );
}

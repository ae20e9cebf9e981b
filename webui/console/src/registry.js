// The resource registry as the screens label resources: GET /api/resources
// once per screen; a failed read labels every key as itself.
import { useEffect, useState } from 'react';
import { useConsole } from './context.js';

export function useResources() {
  const { api } = useConsole();
  const [resources, setResources] = useState([]);
  useEffect(() => {
    let stop = false;
    api.get('/api/resources').then(
      (r) => !stop && setResources(Array.isArray(r?.resources) ? r.resources : []),
      () => !stop && setResources([]),
    );
    return () => {
      stop = true;
    };
  }, [api]);
  return resources;
}

'use strict';
window.kovraHost.invoke('ready');

'use strict';
window.scriptRan = true;
document.getElementById('root').insertAdjacentHTML('beforeend', '<p id="script-line">script ran</p>');

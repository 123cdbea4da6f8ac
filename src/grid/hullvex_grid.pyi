import numpy as np

speed_change: np.ufunc
